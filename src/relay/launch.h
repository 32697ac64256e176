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
inline constexpr std::array<std::string_view, 16> kCommandWords = {
    "status", "login", "logout", "agents", "connect", "disconnect", "prefs",     "test-mail",
    "doctor", "ui",    "help",   "--help", "-h",      "version",    "--version", "--json",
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

// Whether args are only the instance's own flags (--headless, --background, --ui-port N).
// Anything else is for the command line, which refuses a word it does not know rather
// than starting an instance.
bool StartsInstance(const std::vector<std::string>& args);

// args: the arguments after the program name. display: as HasDisplay. The desktop executable only
// when a window may open: a display, only the instance's flags and no --headless.
Program ChooseProgram(const std::vector<std::string>& args, bool display);

// Whether DISPLAY or WAYLAND_DISPLAY names a display (set and not empty).
bool HasDisplay();

// Replaces this process with program, installed beside the running executable, with
// the same arguments. Returns only on failure, having said so on standard error: 1.
int ExecProgram(Program program, int argc, char** argv);

}  // namespace quillmark::relay
