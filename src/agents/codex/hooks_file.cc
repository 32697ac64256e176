#include "agents/codex/hooks_file.h"

#include "agents/hook_entries.h"
#include "platform/env.h"
#include "platform/fs.h"

namespace quillmark::agents {

namespace {

// Codex cuts a longer SessionEnd limit to 3 seconds and warns about it at every start.
const TimeoutLimits& Limits() {
  static const TimeoutLimits limits = {{"SessionEnd", 3}};
  return limits;
}

}  // namespace

const std::vector<std::string>& CodexHookEvents() {
  static const std::vector<std::string> events = {
      "SessionStart", "SessionEnd", "UserPromptSubmit", "PermissionRequest", "Stop",
  };
  return events;
}

Result<std::string> CodexHooksPath(std::string_view scope) {
  if (scope == "project") return platform::JoinPath(".codex", "hooks.json");
  if (scope != "user") return Fail("unsupported scope: " + std::string(scope));
  if (auto dir = platform::Getenv("CODEX_HOME")) return platform::JoinPath(*dir, "hooks.json");
  auto home = platform::HomeDir();
  if (!home) return std::unexpected(home.error());
  return platform::JoinPath(platform::JoinPath(*home, ".codex"), "hooks.json");
}

std::string CodexHookCommand(std::string_view exe) {
  return HookCommandLine(ResolveBinaryPath(exe), kCodexMarker);
}

Status InstallCodexHooks(const std::string& settings_path, std::string_view exe) {
  if (auto st = InstallHooksFile(settings_path, CodexHookEvents(), kCodexMarker,
                                 CodexHookCommand(exe), Limits());
      !st) {
    return st;
  }
  return EnableCodexHooksFeature(
      platform::JoinPath(platform::DirName(settings_path), "config.toml"));
}

Result<bool> CodexHooksInstalled(const std::string& settings_path) {
  return HooksFileHasManagedHook(settings_path, CodexHookEvents(), kCodexMarker);
}

Status UninstallCodexHooks(const std::string& settings_path) {
  return UninstallHooksFile(settings_path, kCodexMarker);
}

}  // namespace quillmark::agents
