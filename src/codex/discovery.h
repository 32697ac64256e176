// Finding the Codex installations on this machine. Every pair of edition, command-line
// executable and Codex home is one runtime: hooks and their trust are kept per home, and
// the program that runs them differs per installation.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "codex/status.h"

namespace quillmark::codex {

inline constexpr std::string_view kNotFoundState = "not_found";
inline constexpr std::string_view kNotFoundDetail = "未找到 Codex 程序，安装后会自动重新检测。";
inline constexpr std::string_view kFindFailed =
    "未找到可用的 Codex 程序。请先打开或更新 Codex 桌面版，再重新检测。";

// Every runtime found now: the desktop runtime first (none on Linux), then at most two
// command-line runtimes in search order. Never fails; nothing found is an empty list.
std::vector<Runtime> Discover();

// The executable of the first runtime Discover returns.
Result<std::string> Find();

// The status shown for Codex as a whole: the first "ready" runtime (the preferred one if
// it is ready too), else the first "needs_review", else the first; "not_found" without
// runtimes. Runtimes always holds the given list.
Status Aggregate(const std::vector<RuntimeStatus>& statuses, std::string_view preferred_id);

// This process's environment for a Codex process bound to home: every CODEX_HOME entry
// (any letter case) dropped, "CODEX_HOME=<home>" appended.
std::vector<std::string> EnvironmentForHome(std::string_view home);

}  // namespace quillmark::codex
