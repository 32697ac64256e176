// Quillmark's hooks in Codex's hooks.json, and the feature flag in config.toml that
// makes Codex run them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quillmark::codexhooks {

inline constexpr std::string_view kMarker = "quillmark-hook-codex";

const std::vector<std::string>& HookEvents();

// CODEX_HOME/hooks.json, else ~/.codex/hooks.json ("user"), or .codex/hooks.json
// relative to the current directory ("project").
Result<std::string> SettingsPath(std::string_view scope);

// The command line Codex runs (through bash -c here); exe goes through ResolveBinaryPath.
std::string Command(std::string_view exe);

// Writes hooks.json, then switches on the hooks feature in config.toml beside it.
[[nodiscard]] Status Install(const std::string& settings_path, std::string_view exe);
Result<bool> IsInstalled(const std::string& settings_path);
// Leaves config.toml's feature flag alone.
[[nodiscard]] Status Uninstall(const std::string& settings_path);

// Sets hooks = true under [features] with the least change to the user's text.
[[nodiscard]] Status EnableHooksFeature(const std::string& config_path);

}  // namespace quillmark::codexhooks
