// The steps of discovery, open to tests.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codex/status.h"

namespace quillmark::codex {

struct SearchInputs {
  std::string local_app_data;     // the desktop edition's root; empty: no desktop runtime
  std::string process_home;       // the home of this process's own environment
  std::string cli_home;           // the home command-line runtimes use
  std::vector<std::string> dirs;  // searched in order
  std::string exe_name = "codex";
};

std::vector<Runtime> discover(const SearchInputs& in);

// The executables to try in one directory, in order: its own, then the native ones of
// the npm packages reached through it.
std::vector<std::string> CandidatesIn(const std::string& dir, std::string_view exe_name);

// The newest "codex.exe" one level below dir.
std::optional<std::string> newestRuntime(const std::string& dir);

// npm's global prefix as npm itself would choose it, without running npm.
std::optional<std::string> npmGlobalPrefix(const std::string& user_home,
                                           const std::vector<std::string>& path_dirs);

// PATH split at ':'; "" gives no entries.
std::vector<std::string> SplitSearchPath(std::string_view list);

}  // namespace quillmark::codex
