// Quillmark's hooks in Codex's hooks.json, and the feature flag in config.toml that
// makes Codex run them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quillmark::agents {

inline constexpr std::string_view kCodexMarker = "quillmark-hook-codex";

const std::vector<std::string>& CodexHookEvents();

// CODEX_HOME/hooks.json, else ~/.codex/hooks.json ("user"), or .codex/hooks.json
// relative to the current directory ("project").
Result<std::string> CodexHooksPath(std::string_view scope);

// The command line Codex runs (through bash -c here); exe goes through ResolveBinaryPath.
std::string CodexHookCommand(std::string_view exe);

// Writes hooks.json, then switches on the hooks feature in config.toml beside it.
[[nodiscard]] Status InstallCodexHooks(const std::string& settings_path, std::string_view exe);
Result<bool> CodexHooksInstalled(const std::string& settings_path);
// Leaves config.toml's feature flag alone.
[[nodiscard]] Status UninstallCodexHooks(const std::string& settings_path);

// Sets hooks = true under [features] with the least change to the user's text.
[[nodiscard]] Status EnableCodexHooksFeature(const std::string& config_path);

}  // namespace quillmark::agents
