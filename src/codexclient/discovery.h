// Finding the Codex installations on this machine. Every pair of edition, command-line
// executable and Codex home is one runtime: hooks and their trust are kept per home, and
// the program that runs them differs per installation.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "codexclient/status.h"
#include "common/error.h"
#include "platform/fs.h"

namespace quillmark::codexclient {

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

// 24 lowercase hex digits from the edition, the cleaned paths and the executable's size
// and modification time: it changes whenever the executable is replaced. Letter case is
// folded only where the file system ignores it. Linked into the relay.
std::string RuntimeID(std::string_view edition, std::string_view cli, std::string_view home,
                      bool ignore_case = platform::kPathsIgnoreCase);

// Lexical cleaning, without looking at the disk: repeated and trailing separators and
// "." elements go, and ".." removes the element before it. A ".." at the root is
// dropped; one in a relative path with nothing left to remove stays. "" becomes ".".
std::string CleanPath(std::string_view path);
// Both paths cleaned, then compared; without regard to letter case only where the file
// system ignores it.
bool SamePath(std::string_view a, std::string_view b,
              bool ignore_case = platform::kPathsIgnoreCase);
bool IsAbsPath(std::string_view path);

// The desktop app's window executable (Windows: Codex.exe in an OpenAI.Codex_ package
// under WindowsApps); never a command-line runtime.
bool DesktopGUI(std::string_view path);

}  // namespace quillmark::codexclient
