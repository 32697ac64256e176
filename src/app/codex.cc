// The App's picture of the Codex connection: the scan cache, the runtimes that really
// delivered a hook, the one pending consent, and the remembered Codex homes.
#include "app/app.h"
#include "codexclient/discovery.h"
#include "common/hex.h"
#include "common/json_decode.h"
#include "hooks/hooks.h"
#include "platform/fs.h"

namespace quillmark::app {

namespace {

using namespace std::chrono_literals;

constexpr size_t kMaxSeenRuntimes = 16;
constexpr auto kSeenLifetime = 24h;

bool isAbsolute(const std::string& p) { return !p.empty() && p[0] == '/'; }

// The origin the relay stamped onto a Codex payload, when it decodes.
std::optional<codexclient::Origin> stampedOrigin(std::string_view payload) {
  auto doc = ParseJSON(payload);
  if (!doc || !doc->is_object()) return std::nullopt;
  const nlohmann::json* o = FindMember(*doc, "_quillmark_origin");
  if (!o || o->is_null() || !o->is_object()) return std::nullopt;
  codexclient::Origin origin;
  if (!ReadString(*o, "runtime_id", origin.runtime_id) || !ReadString(*o, "edition", origin.edition) ||
      !ReadString(*o, "cli", origin.cli) || !ReadString(*o, "home", origin.home)) {
    return std::nullopt;
  }
  return origin;
}

}  // namespace

void App::recordCodexOrigin(std::string_view payload) {
  auto origin = stampedOrigin(payload);
  if (!origin) return;
  if (origin->edition != "desktop" && origin->edition != "cli") return;
  auto id = HexDecode(origin->runtime_id);
  if (!id || id->size() != 12) return;
  std::lock_guard lock(codex_mu_);
  if (!isAbsolute(origin->cli) || !isAbsolute(origin->home)) return;
  const Time now = clock_->Now();
  std::erase_if(codex_runtime_seen_, [&](const auto& e) { return now - e.second > kSeenLifetime; });
  if (codex_runtime_seen_.size() < kMaxSeenRuntimes ||
      codex_runtime_seen_.contains(origin->runtime_id)) {
    codex_runtime_seen_[origin->runtime_id] = now;
  }
}

std::map<std::string, Time> App::CodexRuntimesSeen() {
  std::lock_guard lock(codex_mu_);
  return codex_runtime_seen_;
}

void App::invalidateCodex() {
  std::lock_guard lock(codex_mu_);
  codex_checked_ = kZeroTime;
  codex_consent_.reset();
  codex_consent_runtime_.clear();
}

Status App::rememberCodexHome(const std::string& home) {
  std::lock_guard lock(mu_);
  const auto& homes = config_.codex_homes;
  if (std::find(homes.begin(), homes.end(), home) != homes.end()) return Ok();
  settings::Config next = config_;
  next.codex_homes.push_back(home);
  if (auto st = settings::Save(dir_, next); !st) return st;
  config_ = std::move(next);
  return Ok();
}

Status App::setCodexHomes(const std::string& hooks_path, bool on) {
  if (on) return rememberCodexHome(platform::DirName(hooks_path));
  std::vector<std::string> homes;
  {
    std::lock_guard lock(mu_);
    homes = config_.codex_homes;
  }
  std::string failures;
  for (const std::string& home : homes) {
    Status st = hooks::Install(platform::JoinPath(home, "hooks.json"), executable_, "codex", false);
    if (!st) {
      if (!failures.empty()) failures += "\n";
      failures += st.error().message();
    }
  }
  if (!failures.empty()) return Fail(failures);
  {
    std::lock_guard lock(mu_);
    config_.codex_homes.clear();
  }
  std::lock_guard lock(codex_mu_);
  codex_runtime_seen_.clear();
  return Ok();
}

Status App::disableCodex(const std::string& hooks_path) {
  {
    std::lock_guard lock(mu_);
    settings::Config next = config_;
    next.enabled["codex"] = false;
    if (auto st = settings::Save(dir_, next); !st) return st;
    config_ = std::move(next);
    last_seen_.erase("codex");
  }
  {
    std::lock_guard lock(codex_mu_);
    codex_runtime_seen_.clear();
  }
  Status removed = hooks::Install(hooks_path, executable_, "codex", false);
  Status homes = setCodexHomes(hooks_path, false);
  Status saved = [&] {
    std::lock_guard lock(mu_);
    return settings::Save(dir_, config_);
  }();
  if (!removed || !homes || !saved) return Fail("Codex 监听已停用，部分配置未能清理，请检查文件权限。");
  return Ok();
}

}  // namespace quillmark::app
