// Quillmark's hooks in Claude Code's settings.json.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quillmark::agents {

inline constexpr std::string_view kClaudeMarker = "quillmark-hook-claude";

// The events Quillmark listens to, in the order they are written.
const std::vector<std::string>& ClaudeHookEvents();

// CLAUDE_CONFIG_DIR/settings.json, else ~/.claude/settings.json ("user"), or
// .claude/settings.json relative to the current directory ("project").
Result<std::string> ClaudeSettingsPath(std::string_view scope);

// The command line Claude Code runs through sh -c; exe is already resolved.
std::string ClaudeHookCommand(std::string_view exe);

[[nodiscard]] Status InstallClaudeHooks(const std::string& settings_path, std::string_view exe);
Result<bool> ClaudeHooksInstalled(const std::string& settings_path);
[[nodiscard]] Status UninstallClaudeHooks(const std::string& settings_path);

}  // namespace quillmark::agents
