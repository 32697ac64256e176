// The command line of the headless executable: commands that talk to the running
// instance over its browser bridge, found through ui.json, for machines where nobody
// opens a browser.
#pragma once

#include <chrono>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace quillmark::shell {

inline constexpr std::string_view kNotRunning =
    "Quillmark is not running; start it with `quillmark --headless`";

struct CommandOptions {
  // Prompts for the sign-in code; only when a person types on standard input.
  bool interactive = false;
  // How test-mail follows the notification's status.
  std::chrono::milliseconds poll_interval{1000};
  int poll_attempts = 60;
};

// Whether the first argument names a command rather than one of the instance's flags.
bool IsCommand(std::string_view first_arg);

// Runs one command (args without the program name) and returns its exit status: 0 done,
// 1 refused or failed (the reason on err), 2 no instance runs.
int RunCommand(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
               std::ostream& err, const CommandOptions& options);
// The same, interactive when standard input is a terminal.
int RunCommand(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
               std::ostream& err);

}  // namespace quillmark::shell
