/*
 * Installs, detects and removes the hook entries in hooks.json, delegating the file work to shared
 * helpers. What is specific to this agent is the event list, the time limits, the path rules and
 * kMarker. The same marker goes to all three operations, so changing it would orphan entries
 * written under the old one.
 */
#include "agents/codex/hooks_file.h"

#include "agents/hook_entries.h"
#include "platform/env.h"
#include "platform/fs.h"

namespace quillmark::codexhooks {

namespace {

// Codex cuts a longer SessionEnd limit to 3 seconds and warns about it at every start.
const TimeoutLimits& Limits() {
  static const TimeoutLimits limits = {{"SessionEnd", 3}};
  return limits;
}

}  // namespace

const std::vector<std::string>& HookEvents() {
  static const std::vector<std::string> events = {
      "SessionStart", "SessionEnd", "UserPromptSubmit", "PermissionRequest", "Stop",
  };
  return events;
}

Result<std::string> SettingsPath(std::string_view scope) {
  if (scope == "project") return platform::JoinPath(".codex", "hooks.json");
  if (scope != "user") return Fail("unsupported scope: " + std::string(scope));
  if (auto dir = platform::Getenv("CODEX_HOME")) return platform::JoinPath(*dir, "hooks.json");
  auto home = platform::HomeDir();
  if (!home) return std::unexpected(home.error());
  return platform::JoinPath(platform::JoinPath(*home, ".codex"), "hooks.json");
}

std::string Command(std::string_view exe) {
  return HookCommandLine(ResolveBinaryPath(exe), kMarker);
}

// The flag is touched only after hooks.json is written. If the second step fails, the entries stay
// in place and the error is returned.
Status Install(const std::string& settings_path, std::string_view exe) {
  if (auto st = InstallHooksFile(settings_path, HookEvents(), kMarker, Command(exe), Limits()); !st) {
    return st;
  }
  // The config is found from settings_path itself, so both files share a directory in either
  // scope.
  return EnableHooksFeature(platform::JoinPath(platform::DirName(settings_path), "config.toml"));
}

Result<bool> IsInstalled(const std::string& settings_path) {
  return HooksFileHasManagedHook(settings_path, HookEvents(), kMarker);
}

Status Uninstall(const std::string& settings_path) {
  return UninstallHooksFile(settings_path, kMarker);
}

}  // namespace quillmark::codexhooks
