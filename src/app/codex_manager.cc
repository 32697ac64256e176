/*
 * Scans the Codex installations, keeps the result cached, and manages Quillmark's hooks and their
 * trust. Scan discovers the runtimes, inspects them in parallel, adopts homes it has not met and
 * stores the combined status. Prepare stores one pending consent, which Confirm takes out again by
 * its token before it writes. The cache, the consent and the record of hooks seen share mu_, which
 * is released before any discovery, server call, file change or settings save. Deadlines carry
 * cancel_, so one flag reaches all of that server work.
 */
#include "app/codex_manager.h"

#include <algorithm>
#include <system_error>
#include <thread>

#include "agents/registry.h"
#include "base/finally.h"
#include "base/hex.h"
#include "base/json_decode.h"
#include "base/thread_edge.h"
#include "codex/discovery.h"
#include "codex/inspect.h"
#include "platform/fs.h"

namespace quillmark::app {

namespace {

using namespace std::chrono_literals;

namespace cc = codex;

constexpr size_t kMaxSeenRuntimes = 16;
// Each limit covers one call, not a whole scan: every runtime inspected gets its own eight
// seconds.
constexpr auto kInspectTime = 8s;
constexpr auto kPrepareTime = 12s;
constexpr auto kConfirmTime = 15s;
constexpr auto kReviewTime = 5s;

constexpr char kRuntimeGone[] = "该 Codex 版本已变化或不再存在，请等待重新检测。";
constexpr char kReviewFailed[] = "未能打开 Codex 窗口。审核指令已复制，请在终端启动 Codex 后粘贴。";
constexpr char kHomeNotSaved[] = "无法保存新版本接入位置，请检查 Quillmark 文件权限。";
constexpr char kAutoSetupFailed[] = "新版本自动配置未成功，请点击处理连接重试。";

std::string HooksFile(const std::string& home) { return platform::JoinPath(home, "hooks.json"); }

// The state and detail are held twice, in the runtime and in its connection; both must change
// together or the two would disagree.
void SetRuntimeState(cc::RuntimeStatus& r, std::string_view state, std::string_view detail) {
  r.state = r.connection.state = std::string(state);
  r.detail = r.connection.detail = std::string(detail);
}

// In any other state, such as unknown, the home is not remembered, so a later scan can still adopt
// it.
bool Adoptable(const std::string& state) {
  return state == cc::kStateNeedsSetup || state == cc::kStateReady ||
         state == cc::kStateNeedsReview || state == cc::kStateDisabled;
}
constexpr auto kSeenLifetime = 24h;

bool IsAbsolute(const std::string& p) { return !p.empty() && p[0] == '/'; }

// The origin the relay stamped onto a Codex payload, when it decodes.
std::optional<relay::Origin> StampedOrigin(std::string_view payload) {
  auto doc = ParseJSON(payload);
  if (!doc || !doc->is_object()) return std::nullopt;
  const nlohmann::json* o = FindMember(*doc, "_quillmark_origin");
  if (!o || o->is_null() || !o->is_object()) return std::nullopt;
  relay::Origin origin;
  if (!ReadString(*o, "runtime_id", origin.runtime_id) ||
      !ReadString(*o, "edition", origin.edition) || !ReadString(*o, "cli", origin.cli) ||
      !ReadString(*o, "home", origin.home)) {
    return std::nullopt;
  }
  return origin;
}

}  // namespace

// Fills in the operations left unset, so the other methods call them without testing for an empty
// function.
CodexManager::CodexManager(Parts parts) : parts_(std::move(parts)) {
  CodexOps& ops = parts_.ops;
  if (!ops.discover) ops.discover = codex::Discover;
  if (!ops.inspect) ops.inspect = codex::Inspect;
  if (!ops.prepare) ops.prepare = codex::PrepareConsent;
  if (!ops.confirm) ops.confirm = codex::ConfirmConsent;
  if (!ops.open_review) ops.open_review = codex::OpenReview;
}

// Payloads without a usable origin are dropped silently. Only well-formed ids get into the map,
// since it is keyed by text taken from the payload.
void CodexManager::RecordOrigin(std::string_view payload) {
  auto origin = StampedOrigin(payload);
  if (!origin) return;
  if (origin->edition != "desktop" && origin->edition != "cli") return;
  auto id = HexDecode(origin->runtime_id);
  // Twelve bytes decoded, which is 24 hex digits.
  if (!id || id->size() != 12) return;
  std::lock_guard lock(mu_);
  if (!IsAbsolute(origin->cli) || !IsAbsolute(origin->home)) return;
  const Time now = parts_.clock->Now();
  // Old entries go first, to make room. With 16 still left, a known id is refreshed but a
  // seventeenth is ignored until one of them is more than 24 hours old.
  std::erase_if(runtime_seen_, [&](const auto& e) { return now - e.second > kSeenLifetime; });
  if (runtime_seen_.size() < kMaxSeenRuntimes || runtime_seen_.contains(origin->runtime_id)) {
    runtime_seen_[origin->runtime_id] = now;
  }
}

std::map<std::string, Time> CodexManager::RuntimesSeen() {
  std::lock_guard lock(mu_);
  return runtime_seen_;
}

void CodexManager::Invalidate() {
  std::lock_guard lock(mu_);
  // Only the time is reset. status_ stays, because the next Scan takes its runtime_id as the
  // preferred runtime.
  checked_ = kZeroTime;
  consent_.reset();
  consent_runtime_.clear();
}

// A home already in the list is not added twice; the callback then returns false, having changed
// nothing.
Status CodexManager::RememberHome(const std::string& home) {
  return parts_.settings->Update([&](settings::Config& c) {
    auto& homes = c.codex_homes;
    if (std::find(homes.begin(), homes.end(), home) != homes.end()) return false;
    homes.push_back(home);
    return true;
  });
}

Status CodexManager::SetHomes(const std::string& hooks_path, bool on) {
  if (on) return RememberHome(platform::DirName(hooks_path));
  // Works on a copy, so the hooks files are rewritten outside the settings' Read.
  const std::vector<std::string> homes =
      parts_.settings->Read([](const settings::Config& c) { return c.codex_homes; });
  std::string failures;
  for (const std::string& home : homes) {
    // A failure does not stop the loop: the other homes are still cleaned, and the messages are
    // joined by line breaks.
    Status st = agents::Install(HooksFile(home), parts_.executable, "codex", false);
    if (!st) {
      if (!failures.empty()) failures += "\n";
      failures += st.error().message();
    }
  }
  // The list is cleared only when every removal worked. After a failure it stays, so a second try
  // still knows which homes to clean.
  if (!failures.empty()) return Fail(failures);
  if (auto st = parts_.settings->Update([](settings::Config& c) {
        if (c.codex_homes.empty()) return false;
        c.codex_homes.clear();
        return true;
      });
      !st) {
    return st;
  }
  std::lock_guard lock(mu_);
  runtime_seen_.clear();
  return Ok();
}

// The setting is saved first: if the cleanup then fails, Codex is off all the same and the error
// speaks only of leftover configuration. If the save fails, no hook is touched and disabled is not
// called.
Status CodexManager::Disable(const std::string& hooks_path, const std::function<void()>& disabled) {
  if (auto st = parts_.settings->Update([](settings::Config& c) {
        c.enabled["codex"] = false;
        return true;
      });
      !st) {
    return st;
  }
  if (disabled) disabled();
  {
    std::lock_guard lock(mu_);
    // Cleared here as well, because SetHomes gets to its own clearing only when all went well.
    runtime_seen_.clear();
  }
  Status removed = agents::Install(hooks_path, parts_.executable, "codex", false);
  // Runs even when the removal above failed, so as much as possible is cleaned before either
  // result is looked at.
  Status homes = SetHomes(hooks_path, false);
  if (!removed || !homes) return Fail("Codex 监听已停用，部分配置未能清理，请检查文件权限。");
  return Ok();
}

// The caller holds mu_. Hook times are merged into a copy at each read, so a hook that arrives
// after the scan shows up without a new one.
cc::Status CodexManager::SnapshotLocked() {
  cc::Status s = status_;
  for (cc::RuntimeStatus& r : s.runtimes) {
    if (auto it = runtime_seen_.find(r.id); it != runtime_seen_.end()) r.last_seen = it->second;
  }
  return s;
}

std::optional<cc::Status> CodexManager::Cached() {
  std::lock_guard lock(mu_);
  if (checked_ == kZeroTime) return std::nullopt;
  return SnapshotLocked();
}

cc::Status CodexManager::Scan() {
  std::string preferred;
  {
    std::lock_guard lock(mu_);
    if (checked_ != kZeroTime) return SnapshotLocked();  // filled while the caller waited
    preferred = status_.runtime_id;
  }
  // No entry for Codex counts as off.
  const bool enabled = parts_.settings->Read([](const settings::Config& c) {
    auto it = c.enabled.find("codex");
    return it != c.enabled.end() && it->second;
  });
  // Runs without the lock, so hooks can be recorded and the cache read while the servers answer.
  cc::Status result = Inspect(parts_.ops.discover(), enabled, preferred);
  std::lock_guard lock(mu_);
  status_ = std::move(result);
  checked_ = parts_.clock->Now();
  return SnapshotLocked();
}

cc::Status CodexManager::Inspect(const std::vector<cc::Runtime>& runtimes, bool enabled,
                                 const std::string& preferred) {
  const CodexOps& ops = parts_.ops;
  const std::string& home = parts_.home;
  const std::string& executable = parts_.executable;
  auto command = agents::Command(executable, "codex");
  const std::string relay = command.value_or("");
  // When Codex is off, or the relay command cannot be built, no server is asked and every runtime
  // is reported as not configured.
  const bool configured = enabled && command.has_value();
  // Sized before the threads start: each writes only to its own element, so they need no lock and
  // the vector must not grow.
  std::vector<cc::RuntimeStatus> statuses(runtimes.size());
  {
    std::vector<std::jthread> tasks;
    for (size_t i = 0; i < runtimes.size(); ++i) {
      // i is captured by value because the loop moves on while the task runs.
      auto task = [&, i] {
        const cc::Runtime& rt = runtimes[i];
        cc::Status conn;
        conn.state = cc::kStateNotConfigured;
        conn.cli = rt.cli;
        conn.command = relay;
        if (configured) {
          // An exception leaving a thread would end the program; here it becomes an unknown state
          // for this one runtime.
          auto inspected = CallCatching([&] {
            conn = ops.inspect(cc::Deadline::After(kInspectTime, &cancel_), rt.cli, home,
                               HooksFile(rt.home), relay);
          });
          if (!inspected) {
            conn.state = cc::kStateUnknown;
            conn.detail = inspected.error().message();
          }
        }
        cc::RuntimeStatus& out = statuses[i];
        // Assigns only the base part, the runtime's identity; the status fields follow.
        static_cast<cc::Runtime&>(out) = rt;
        out.state = conn.state;
        out.detail = conn.detail;
        out.connection = std::move(conn);
      };
      try {
        // The thread gets a copy of task, so the original is still whole for the catch below. The
        // jthreads join at the end of the block, before the next loop reads statuses.
        tasks.emplace_back(task);
      } catch (const std::system_error&) {
        task();  // no thread to be had: inspect this one here
      }
    }
  }

  // New homes are adopted while Codex is on: remembered, given the hooks, asked again.
  for (size_t i = 0; configured && i < statuses.size(); ++i) {
    cc::RuntimeStatus& r = statuses[i];
    const bool known = parts_.settings->Read([&](const settings::Config& c) {
      return std::find(c.codex_homes.begin(), c.codex_homes.end(), r.home) != c.codex_homes.end();
    });
    if (known || !Adoptable(r.state)) continue;
    if (cancel_) break;
    // Remembered before the hooks are written, so that turning Codex off later finds every home
    // that was given them.
    if (!RememberHome(r.home)) {
      SetRuntimeState(r, cc::kStateUnknown, kHomeNotSaved);
      continue;
    }
    if (r.state != cc::kStateNeedsSetup) continue;
    // Reads at most 2 MiB. A file that cannot be read is left alone, while a missing one goes on
    // to the install.
    auto content = platform::ReadFileLimited(HooksFile(r.home), size_t{2} << 20);
    if (!content) continue;
    if (content->exists && content->data.find("quillmark-hook-codex") != std::string::npos)
      continue;
    if (!agents::Install(HooksFile(r.home), executable, "codex", true)) {
      SetRuntimeState(r, cc::kStateNeedsSetup, kAutoSetupFailed);
      continue;
    }
    // Runtimes with the same home share its hooks.json, so all of them are asked again. With two
    // in one home, the first pass updates both, and the second finds the home known and skips it.
    for (cc::RuntimeStatus& same : statuses) {
      if (same.home != r.home) continue;
      same.connection = ops.inspect(cc::Deadline::After(kInspectTime, &cancel_), same.cli, home,
                                    HooksFile(same.home), relay);
      same.state = same.connection.state;
      same.detail = same.connection.detail;
    }
  }
  return cc::Aggregate(statuses, preferred);
}

// Discovers afresh instead of using the cached scan, so an installation that has since gone or
// changed its id is refused.
Result<cc::Runtime> CodexManager::Runtime(const std::string& id) {
  for (cc::Runtime& rt : parts_.ops.discover()) {
    if (rt.id == id) return std::move(rt);
  }
  return Fail(kRuntimeGone);
}

Result<std::shared_ptr<cc::Consent>> CodexManager::Prepare(const std::string& id) {
  // Comes before every check: even a Prepare that fails cancels the earlier consent, and its token
  // stops working.
  Invalidate();
  if (auto st = parts_.consent_allowed(); !st) return std::unexpected(st.error());
  auto rt = Runtime(id);
  if (!rt) return std::unexpected(rt.error());
  auto command = agents::Command(parts_.executable, "codex");
  if (!command) return std::unexpected(command.error());
  auto consent = parts_.ops.prepare(cc::Deadline::After(kPrepareTime, &cancel_), rt->cli,
                                    parts_.home, HooksFile(rt->home), *command);
  if (!consent) return std::unexpected(consent.error());
  std::lock_guard lock(mu_);
  consent_ = *consent;
  consent_runtime_ = id;
  return *consent;
}

Result<cc::Status> CodexManager::Confirm(const std::string& token) {
  // Runs on every way out, failures included, so the next Scan looks at the hooks again.
  Finally after{[this] { Invalidate(); }};
  std::shared_ptr<cc::Consent> consent;
  std::string runtime_id;
  {
    std::lock_guard lock(mu_);
    // Taken out before the token is checked, so a consent serves one attempt: a wrong token uses
    // it up too. Cancel, by contrast, leaves it in place when the token differs.
    consent = std::move(consent_);
    runtime_id = std::move(consent_runtime_);
    consent_.reset();
    consent_runtime_.clear();
  }
  if (!consent || token.empty() || !ConstantTimeEqual(token, consent->token)) {
    return Fail(std::string(cc::kConsentExpired));
  }
  if (auto st = parts_.consent_allowed(); !st) return std::unexpected(st.error());
  auto rt = Runtime(runtime_id);
  // The user agreed to a change for this program and this config.toml; if either path differs by
  // now, the consent no longer applies.
  if (!rt || rt->cli != consent->cli ||
      platform::JoinPath(rt->home, "config.toml") != consent->config_path) {
    return Fail(std::string(cc::kConsentChanged));
  }
  {
    // After a trust change the runtime counts as connected only after a new hook.
    std::lock_guard lock(mu_);
    // Erased before the trust is written, so a hook recorded while that runs still counts.
    runtime_seen_.erase(runtime_id);
  }
  return parts_.ops.confirm(cc::Deadline::After(kConfirmTime, &cancel_), consent.get());
}

void CodexManager::Cancel(const std::string& token) {
  std::lock_guard lock(mu_);
  if (consent_ && !token.empty() && ConstantTimeEqual(token, consent_->token)) {
    consent_.reset();
    consent_runtime_.clear();
  }
}

Status CodexManager::Repair(const std::string& id) {
  if (auto st = parts_.consent_allowed(); !st) return std::unexpected(st.error());
  auto rt = Runtime(id);
  if (!rt) return std::unexpected(rt.error());
  // Saved before the install: if the settings cannot be written, the hooks file stays untouched.
  // The cached scan is not dropped here; that takes Invalidate.
  if (auto st = RememberHome(rt->home); !st) return st;
  return agents::Install(HooksFile(rt->home), parts_.executable, "codex", true);
}

Status CodexManager::OpenReview(const cc::Runtime& rt) {
  if (!parts_.ops.open_review(cc::Deadline::After(kReviewTime, &cancel_), rt.cli, parts_.home,
                              rt.home)) {
    // Whatever the cause, the user gets this one message, which tells how to go on by hand in a
    // terminal.
    return Fail(kReviewFailed);
  }
  return Ok();
}

}  // namespace quillmark::app
