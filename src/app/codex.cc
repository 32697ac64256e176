// The App's picture of the Codex connection: the scan cache, the runtimes that really
// delivered a hook, the one pending consent, and the remembered Codex homes.
#include "agents/registry.h"
#include "app/app.h"
#include "base/finally.h"
#include "base/hex.h"
#include "base/json_decode.h"
#include "codex/discovery.h"
#include "codex/inspect.h"
#include "platform/fs.h"

#include <system_error>
#include <thread>

#include "base/thread_edge.h"

namespace quillmark::app {

namespace {

using namespace std::chrono_literals;

namespace cc = codex;

// Runtime ids come from hook payloads, so the map that collects them needs an upper bound.
constexpr size_t kMaxSeenRuntimes = 16;
// This limit applies to each runtime by itself. The first round of a scan inspects them on
// parallel threads, so the limits overlap there instead of adding up.
constexpr auto kInspectTime = 8s;
constexpr auto kPrepareTime = 12s;
constexpr auto kConfirmTime = 15s;
constexpr auto kReviewTime = 5s;

constexpr char kSignInFirst[] = "请先登录并完成 Codex 自动配置。";
constexpr char kRuntimeGone[] = "该 Codex 版本已变化或不再存在，请等待重新检测。";
constexpr char kRuntimeChanged[] = "该版本已变化，请关闭后重新选择。";
constexpr char kConnectFirst[] = "请先在 Quillmark 中连接 Codex";
constexpr char kNoWindow[] = "桌面窗口尚未就绪";
constexpr char kReviewFailed[] = "未能打开 Codex 窗口。审核指令已复制，请在终端启动 Codex 后粘贴。";
constexpr char kHomeNotSaved[] = "无法保存新版本接入位置，请检查 Quillmark 文件权限。";
constexpr char kAutoSetupFailed[] = "新版本自动配置未成功，请点击处理连接重试。";

std::string hooksFile(const std::string& home) { return platform::JoinPath(home, "hooks.json"); }

// State and detail exist twice, on the runtime and on its connection. Both must change together,
// because CodexRuntimeConnection hands out the connection while the scan's list carries the outer
// pair.
void setRuntimeState(cc::RuntimeStatus& r, std::string_view state, std::string_view detail) {
  r.state = r.connection.state = std::string(state);
  r.detail = r.connection.detail = std::string(detail);
}

// States in which a scan may remember a new home. Unknown is left out, so an inspection that threw
// doesn't get its home adopted.
bool adoptable(const std::string& state) {
  return state == cc::kStateNeedsSetup || state == cc::kStateReady ||
         state == cc::kStateNeedsReview || state == cc::kStateDisabled;
}
constexpr auto kSeenLifetime = 24h;

bool isAbsolute(const std::string& p) { return !p.empty() && p[0] == '/'; }

// The origin the relay stamped onto a Codex payload, when it decodes.
std::optional<codex::Origin> stampedOrigin(std::string_view payload) {
  auto doc = ParseJSON(payload);
  if (!doc || !doc->is_object()) return std::nullopt;
  const nlohmann::json* o = FindMember(*doc, "_quillmark_origin");
  if (!o || o->is_null() || !o->is_object()) return std::nullopt;
  codex::Origin origin;
  // All four members have to be readable; one failure discards the whole origin, so no caller sees
  // a partly filled one.
  if (!ReadString(*o, "runtime_id", origin.runtime_id) ||
      !ReadString(*o, "edition", origin.edition) || !ReadString(*o, "cli", origin.cli) ||
      !ReadString(*o, "home", origin.home)) {
    return std::nullopt;
  }
  return origin;
}

}  // namespace

// Notes that a runtime has delivered a hook. A payload without a usable origin is ignored
// silently, as there is nothing to report to its sender.
void App::recordCodexOrigin(std::string_view payload) {
  auto origin = stampedOrigin(payload);
  if (!origin) return;
  if (origin->edition != "desktop" && origin->edition != "cli") return;
  auto id = HexDecode(origin->runtime_id);
  // 12 bytes means an id of 24 hex digits.
  if (!id || id->size() != 12) return;
  std::lock_guard lock(codex_mu_);
  if (!isAbsolute(origin->cli) || !isAbsolute(origin->home)) return;
  const Time now = clock_->Now();
  // Old entries go first, so they don't take up places when the size is tested below.
  std::erase_if(codex_runtime_seen_, [&](const auto& e) { return now - e.second > kSeenLifetime; });
  // When the map is full, a known id still gets its time refreshed, but a 17th id is dropped
  // rather than pushing out another.
  if (codex_runtime_seen_.size() < kMaxSeenRuntimes ||
      codex_runtime_seen_.contains(origin->runtime_id)) {
    codex_runtime_seen_[origin->runtime_id] = now;
  }
}

std::map<std::string, Time> App::CodexRuntimesSeen() {
  std::lock_guard lock(codex_mu_);
  return codex_runtime_seen_;
}

// Only the check time is reset; codex_status_ stays, because the next scan takes its preferred
// runtime from it. A pending consent is dropped too, so its token stops working.
void App::invalidateCodex() {
  std::lock_guard lock(codex_mu_);
  codex_checked_ = kZeroTime;
  codex_consent_.reset();
  codex_consent_runtime_.clear();
}

// The lambda's return value says whether it changed anything; a home already listed yields false
// and isn't added twice.
Status App::rememberCodexHome(const std::string& home) {
  return updateConfig([&](settings::Config& c) {
    auto& homes = c.codex_homes;
    if (std::find(homes.begin(), homes.end(), home) != homes.end()) return false;
    homes.push_back(home);
    return true;
  });
}

// Turning on remembers just the folder of hooks_path and installs nothing. Turning off removes the
// hooks from all remembered homes, and empties the list only if each removal succeeded, so a later
// attempt still knows where to look.
Status App::setCodexHomes(const std::string& hooks_path, bool on) {
  if (on) return rememberCodexHome(platform::DirName(hooks_path));
  std::vector<std::string> homes;
  {
    // The list is copied so that the file work below runs without holding mu_.
    std::lock_guard lock(mu_);
    homes = config_.codex_homes;
  }
  std::string failures;
  for (const std::string& home : homes) {
    Status st = agents::Install(platform::JoinPath(home, "hooks.json"), executable_, "codex", false);
    if (!st) {
      if (!failures.empty()) failures += "\n";
      failures += st.error().message();
    }
  }
  if (!failures.empty()) return Fail(failures);
  if (auto st = updateConfig([](settings::Config& c) {
        if (c.codex_homes.empty()) return false;
        c.codex_homes.clear();
        return true;
      });
      !st) {
    return st;
  }
  std::lock_guard lock(codex_mu_);
  codex_runtime_seen_.clear();
  return Ok();
}

// The switch is saved first: if that fails, hooks and records stay untouched. After that Codex
// counts as off even when the cleanup fails, which the final message tells the user.
Status App::disableCodex(const std::string& hooks_path) {
  if (auto st = updateConfig([](settings::Config& c) {
        c.enabled["codex"] = false;
        return true;
      });
      !st) {
    return st;
  }
  {
    std::lock_guard lock(mu_);
    last_hook_.erase("codex");
  }
  {
    std::lock_guard lock(codex_mu_);
    codex_runtime_seen_.clear();
  }
  // Both cleanups run before either result is looked at, so a failure in one doesn't skip the
  // other.
  Status removed = agents::Install(hooks_path, executable_, "codex", false);
  Status homes = setCodexHomes(hooks_path, false);
  if (!removed || !homes) return Fail("Codex 监听已停用，部分配置未能清理，请检查文件权限。");
  return Ok();
}

// The caller must hold codex_mu_. Last-seen times are filled in on each read, so a hook that
// arrives after the scan shows up without a new scan.
cc::Status App::codexSnapshotLocked() {
  cc::Status s = codex_status_;
  for (cc::RuntimeStatus& r : s.runtimes) {
    if (auto it = codex_runtime_seen_.find(r.id); it != codex_runtime_seen_.end()) {
      r.last_seen = it->second;
    }
  }
  return s;
}

cc::Status App::CodexConnection() {
  {
    std::lock_guard lock(codex_mu_);
    if (codex_checked_ != kZeroTime) return codexSnapshotLocked();
  }
  // op_ lets one scan run at a time. A caller that waited here looks at the cache again and uses
  // the result of the scan it waited for.
  std::lock_guard op(op_);
  std::string preferred;
  {
    std::lock_guard lock(codex_mu_);
    if (codex_checked_ != kZeroTime) return codexSnapshotLocked();  // filled while we waited
    preferred = codex_status_.runtime_id;
  }
  bool enabled;
  {
    std::lock_guard lock(mu_);
    auto it = config_.enabled.find("codex");
    enabled = it != config_.enabled.end() && it->second;
  }
  // The scan holds op_ but neither mu_ nor codex_mu_, so hooks can still be recorded while it
  // runs.
  cc::Status result = scanCodex(enabled, preferred);
  std::lock_guard lock(codex_mu_);
  codex_status_ = std::move(result);
  codex_checked_ = clock_->Now();
  return codexSnapshotLocked();
}

cc::Status App::scanCodex(bool enabled, const std::string& preferred) {
  const CodexOps& ops = services_.codex;
  auto command = agents::Command(executable_, "codex");
  const std::string relay = command.value_or("");
  // If the relay command can't be built, runtimes are still listed, but as not configured and
  // without being inspected.
  const bool configured = enabled && command.has_value();
  const std::vector<cc::Runtime> runtimes = ops.discover();

  // Sized before the threads start: each task writes only its own element, so no lock is needed
  // and nothing moves in memory.
  std::vector<cc::RuntimeStatus> statuses(runtimes.size());
  {
    // Leaving this block joins the threads, so the statuses are complete before the adoption loop
    // reads them.
    std::vector<std::jthread> tasks;
    for (size_t i = 0; i < runtimes.size(); ++i) {
      auto task = [&, i] {
        const cc::Runtime& rt = runtimes[i];
        cc::Status conn;
        conn.state = cc::kStateNotConfigured;
        conn.cli = rt.cli;
        conn.command = relay;
        if (configured) {
          // An exception leaving a thread's function would end the process, so here it becomes the
          // unknown state with the error as its detail.
          auto inspected = CallCatching([&] {
            conn = ops.inspect(cc::Deadline::After(kInspectTime, &codex_cancel_), rt.cli, home_,
                               hooksFile(rt.home), relay);
          });
          if (!inspected) {
            conn.state = cc::kStateUnknown;
            conn.detail = inspected.error().message();
          }
        }
        cc::RuntimeStatus& out = statuses[i];
        // Copies the Runtime part alone; the status fields follow, and conn is moved last because
        // state and detail are read from it first.
        static_cast<cc::Runtime&>(out) = rt;
        out.state = conn.state;
        out.detail = conn.detail;
        out.connection = std::move(conn);
      };
      try {
        tasks.emplace_back(task);
      } catch (const std::system_error&) {
        task();  // no thread to be had: inspect this one here
      }
    }
  }

  // New homes are adopted while Codex is on: remembered, given the hooks, asked again.
  for (size_t i = 0; configured && i < statuses.size(); ++i) {
    cc::RuntimeStatus& r = statuses[i];
    bool known;
    {
      std::lock_guard lock(mu_);
      const auto& homes = config_.codex_homes;
      known = std::find(homes.begin(), homes.end(), r.home) != homes.end();
    }
    if (known || !adoptable(r.state)) continue;
    if (codex_cancel_) break;
    // The home is remembered before its hooks are written. Switching Codex off cleans the homes on
    // this list, so hooks written first could be left behind if saving then failed.
    if (!rememberCodexHome(r.home)) {
      setRuntimeState(r, cc::kStateUnknown, kHomeNotSaved);
      continue;
    }
    if (r.state != cc::kStateNeedsSetup) continue;
    auto content = platform::ReadFileLimited(hooksFile(r.home), size_t{2} << 20);
    if (!content) continue;
    // A hooks file that already mentions the relay is left as it is; only a missing file or one
    // without that name gets an install.
    if (content->exists && content->data.find("quillmark-hook-codex") != std::string::npos)
      continue;
    if (!agents::Install(hooksFile(r.home), executable_, "codex", true)) {
      setRuntimeState(r, cc::kStateNeedsSetup, kAutoSetupFailed);
      continue;
    }
    // Runtimes can share a home, so one install may change several results. If two runtimes use
    // the same home, both are inspected again here, and the second is skipped later because its
    // home is now known.
    for (cc::RuntimeStatus& same : statuses) {
      if (same.home != r.home) continue;
      same.connection = ops.inspect(cc::Deadline::After(kInspectTime, &codex_cancel_), same.cli,
                                    home_, hooksFile(same.home), relay);
      same.state = same.connection.state;
      same.detail = same.connection.detail;
    }
  }
  return cc::Aggregate(statuses, preferred);
}

cc::Status App::CheckCodexConnection() {
  // Clearing the check time makes the call below miss the cache and scan.
  invalidateCodex();
  return CodexConnection();
}

cc::Status App::CodexRuntimeConnection(const std::string& id) {
  cc::Status all = CodexConnection();
  for (const cc::RuntimeStatus& r : all.runtimes) {
    if (r.id != id) continue;
    cc::Status s = r.connection;
    s.runtime_id = id;
    return s;
  }
  // An id that is gone gives a status with the not-found state, not an error, so callers handle
  // one return type.
  cc::Status gone;
  gone.state = cc::kNotFoundState;
  gone.detail = kRuntimeChanged;
  return gone;
}

// Consent and repair need a window, Codex switched on and a signed-in client; whichever is
// lacking, the user gets the same message.
Status App::codexConsentContext() {
  bool window, enabled;
  {
    std::lock_guard lock(mu_);
    window = ctx_ != nullptr;
    auto it = config_.enabled.find("codex");
    enabled = it != config_.enabled.end() && it->second;
  }
  auto client = cloudClient();
  if (!window || !enabled || !client || !*client || !(*client)->LoggedIn()) {
    return Fail(kSignInFirst);
  }
  return Ok();
}

// Asks discovery again instead of the cache, so an id from an older scan fails if its runtime has
// since gone.
Result<cc::Runtime> App::codexRuntime(const std::string& id) {
  for (cc::Runtime& rt : services_.codex.discover()) {
    if (rt.id == id) return std::move(rt);
  }
  return Fail(kRuntimeGone);
}

Result<std::shared_ptr<cc::Consent>> App::PrepareCodexConsent() {
  // The argument is evaluated first, so CodexConnection has released op_ by the time the callee
  // locks it.
  return PrepareCodexRuntimeConsent(CodexConnection().runtime_id);
}

Result<std::shared_ptr<cc::Consent>> App::PrepareCodexRuntimeConsent(const std::string& id) {
  std::lock_guard op(op_);
  // An earlier pending consent ends here, even if preparing the new one fails.
  invalidateCodex();
  if (auto st = codexConsentContext(); !st) return std::unexpected(st.error());
  auto rt = codexRuntime(id);
  if (!rt) return std::unexpected(rt.error());
  auto command = agents::Command(executable_, "codex");
  if (!command) return std::unexpected(command.error());
  auto consent = services_.codex.prepare(cc::Deadline::After(kPrepareTime, &codex_cancel_), rt->cli,
                                         home_, hooksFile(rt->home), *command);
  if (!consent) return std::unexpected(consent.error());
  std::lock_guard lock(codex_mu_);
  codex_consent_ = *consent;
  codex_consent_runtime_ = id;
  return *consent;
}

Result<cc::Status> App::ConfirmCodexConsent(const std::string& token) {
  std::lock_guard op(op_);
  Finally after{[this] { invalidateCodex(); }};  // runs before op_ is released
  std::shared_ptr<cc::Consent> consent;
  std::string runtime_id;
  {
    std::lock_guard lock(codex_mu_);
    // The consent is taken out before the token is compared, so it serves one attempt: a wrong
    // token uses it up as well.
    consent = std::move(codex_consent_);
    runtime_id = std::move(codex_consent_runtime_);
    codex_consent_.reset();
    codex_consent_runtime_.clear();
  }
  if (!consent || token.empty() || !ConstantTimeEqual(token, consent->token)) {
    return Fail(std::string(cc::kConsentExpired));
  }
  if (auto st = codexConsentContext(); !st) return std::unexpected(st.error());
  auto rt = codexRuntime(runtime_id);
  // Confirming must hit what was prepared. If the same id now has another executable, or its home
  // leads to a different config.toml, the consent no longer applies.
  if (!rt || rt->cli != consent->cli ||
      platform::JoinPath(rt->home, "config.toml") != consent->config_path) {
    return Fail(std::string(cc::kConsentChanged));
  }
  {
    // After a trust change the runtime counts as connected only after a new hook.
    std::lock_guard lock(codex_mu_);
    codex_runtime_seen_.erase(runtime_id);
  }
  return services_.codex.confirm(cc::Deadline::After(kConfirmTime, &codex_cancel_), consent.get());
}

// Unlike confirming, a wrong token leaves the pending consent in place. op_ isn't taken, so
// cancelling doesn't wait for a running scan.
void App::CancelCodexConsent(const std::string& token) {
  std::lock_guard lock(codex_mu_);
  if (codex_consent_ && !token.empty() && ConstantTimeEqual(token, codex_consent_->token)) {
    codex_consent_.reset();
    codex_consent_runtime_.clear();
  }
}

Status App::RepairCodexRuntime(const std::string& id) {
  std::lock_guard op(op_);
  // Runs on each way out, failures included, since the home may already be saved when the install
  // fails.
  Finally after{[this] {
    invalidateCodex();
    invalidateAgents();
  }};
  if (auto st = codexConsentContext(); !st) return std::unexpected(st.error());
  auto rt = codexRuntime(id);
  if (!rt) return std::unexpected(rt.error());
  if (auto st = rememberCodexHome(rt->home); !st) return st;
  // Installs without looking at the existing file, whereas a scan skips one that already names the
  // relay.
  return agents::Install(hooksFile(rt->home), executable_, "codex", true);
}

Status App::OpenCodexReview() { return OpenCodexRuntimeReview(CodexConnection().runtime_id); }

// Needs a window and Codex switched on, but no sign-in, unlike the consent calls.
Status App::OpenCodexRuntimeReview(const std::string& id) {
  {
    std::lock_guard lock(mu_);
    auto it = config_.enabled.find("codex");
    if (ctx_ == nullptr || it == config_.enabled.end() || !it->second) return Fail(kConnectFirst);
  }
  auto rt = codexRuntime(id);
  if (!rt) return std::unexpected(rt.error());
  // Copying comes before opening, because the message for a failed opening tells the user the
  // command is already on the clipboard.
  if (auto st = CopyCodexReviewCommand(); !st) return st;
  if (!services_.codex.open_review(cc::Deadline::After(kReviewTime, &codex_cancel_), rt->cli, home_,
                                   rt->home)) {
    return Fail(kReviewFailed);
  }
  return Ok();
}

Status App::CopyCodexReviewCommand() {
  // The pointer is copied out under mu_ so that the clipboard call runs without the lock.
  shell::Context* ctx;
  {
    std::lock_guard lock(mu_);
    ctx = ctx_;
  }
  if (ctx == nullptr) return Fail(kNoWindow);
  return ctx->ClipboardSetText("/hooks");  // Codex's own command for reviewing hooks
}

}  // namespace quillmark::app
