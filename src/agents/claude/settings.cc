/*
 * Ties the shared hook-file helpers to Claude Code. Install, IsInstalled and Uninstall all pass
 * the same marker, which is how a later call recognizes what an earlier one wrote.
 */
#include "agents/claude/settings.h"

#include "agents/hook_entries.h"
#include "platform/env.h"
#include "platform/fs.h"

namespace quillmark::claudehooks {

const std::vector<std::string>& HookEvents() {
  // Built on the first call, so it does not depend on the initialization order of other globals.
  static const std::vector<std::string> events = {
      "SessionStart", "SessionEnd", "UserPromptSubmit", "PermissionRequest",
      "Notification", "Stop",       "StopFailure",
  };
  return events;
}

Result<std::string> SettingsPath(std::string_view scope) {
  // Decided before the environment is read, so CLAUDE_CONFIG_DIR affects only the user scope.
  if (scope == "project") return platform::JoinPath(".claude", "settings.json");
  if (scope != "user") return Fail("unsupported scope: " + std::string(scope));
  if (auto dir = platform::Getenv("CLAUDE_CONFIG_DIR")) {
    return platform::JoinPath(*dir, "settings.json");
  }
  auto home = platform::HomeDir();
  if (!home) return std::unexpected(home.error());
  return platform::JoinPath(platform::JoinPath(*home, ".claude"), "settings.json");
}

std::string Command(std::string_view exe) { return HookCommandLine(exe, kMarker); }

Status Install(const std::string& settings_path, std::string_view exe) {
  return InstallHooksFile(settings_path, HookEvents(), kMarker, Command(exe));
}

Result<bool> IsInstalled(const std::string& settings_path) {
  return HooksFileHasManagedHook(settings_path, HookEvents(), kMarker);
}

Status Uninstall(const std::string& settings_path) {
  // No event list is passed: the marker alone identifies what to remove.
  return UninstallHooksFile(settings_path, kMarker);
}

}  // namespace quillmark::claudehooks
