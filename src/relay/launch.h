// Which executable serves a start of `quillmark` that is not a hook. The window lives
// in quillmark-desktop, which maps GTK and WebKit; everything else (the command line,
// the update helper, the instance without a window) in quillmark-headless, which maps
// neither. Decided from the arguments and the environment alone, before any library
// is loaded.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace quillmark::relay {

// The command line's words (shell/cli.cc holds their commands and checks that the two
// lists agree), with --json, which may come first.
inline constexpr std::array<std::string_view, 14> kCommandWords = {
    "status",    "login",  "logout", "agents", "connect", "disconnect", "prefs",
    "test-mail", "doctor", "ui",     "help",   "--help",  "-h",         "--json",
};

// The first argument of the update helper (updater/handoff.h starts it so).
inline constexpr std::string_view kUpdateHelperWord = "quillmark-apply-update";

constexpr bool IsCommandWord(std::string_view word) {
  for (auto w : kCommandWords) {
    if (w == word) return true;
  }
  return false;
}

enum class Program { kHeadless, kDesktop };

// args: the arguments after the program name. display: as HasDisplay. The desktop executable only
// when a window may open: a display, no command or helper word first and no --headless.
Program ChooseProgram(const std::vector<std::string>& args, bool display);

// Whether DISPLAY or WAYLAND_DISPLAY names a display (set and not empty).
bool HasDisplay();

// Replaces this process with program, installed beside the running executable, with
// the same arguments. Returns only on failure, having said so on standard error: 1.
int ExecProgram(Program program, int argc, char** argv);

}  // namespace quillmark::relay
