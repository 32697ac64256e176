/*
 * Ties Claude Code's settings file to the shared hook-file helpers. Install, check and uninstall
 * each pass the same marker, by which our entries are told from the user's, and install and check
 * share one event list. A caller first gets the path for its scope and then hands it to one of the
 * three.
 */
#include "agents/claude/settings.h"

#include "agents/hook_entries.h"
#include "platform/env.h"
#include "platform/fs.h"

namespace quillmark::agents {

const std::vector<std::string>& ClaudeHookEvents() {
  static const std::vector<std::string> events = {
      "SessionStart", "SessionEnd", "UserPromptSubmit", "PermissionRequest",
      "Notification", "Stop",       "StopFailure",
  };
  return events;
}

Result<std::string> ClaudeSettingsPath(std::string_view scope) {
  // The project path is relative, so it depends on the current directory and ignores
  // CLAUDE_CONFIG_DIR.
  if (scope == "project") return platform::JoinPath(".claude", "settings.json");
  if (scope != "user") return Fail("unsupported scope: " + std::string(scope));
  // The variable names the .claude folder itself: /cfg/claude gives /cfg/claude/settings.json.
  if (auto dir = platform::Getenv("CLAUDE_CONFIG_DIR")) {
    return platform::JoinPath(*dir, "settings.json");
  }
  auto home = platform::HomeDir();
  if (!home) return std::unexpected(home.error());
  return platform::JoinPath(platform::JoinPath(*home, ".claude"), "settings.json");
}

// The shell form on every system: Claude Code runs its hooks through a shell, on
// Windows too.
std::string ClaudeHookCommand(std::string_view exe) { return PosixHookCommand(exe, kClaudeMarker); }

Status InstallClaudeHooks(const std::string& settings_path, std::string_view exe) {
  return InstallHooksFile(settings_path, ClaudeHookEvents(), kClaudeMarker, ClaudeHookCommand(exe));
}

Result<bool> ClaudeHooksInstalled(const std::string& settings_path) {
  return HooksFileHasManagedHook(settings_path, ClaudeHookEvents(), kClaudeMarker);
}

Status UninstallClaudeHooks(const std::string& settings_path) {
  return UninstallHooksFile(settings_path, kClaudeMarker);
}

}  // namespace quillmark::agents
