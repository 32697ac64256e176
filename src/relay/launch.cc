/*
 * Sorts a start into desktop or headless and then replaces the process with that executable. The
 * choice depends only on the arguments and a display flag passed in, so it can be tested without
 * touching the environment. HasDisplay does the reading of variables, and ExecProgram acts on the
 * choice.
 */
#include "relay/launch.h"

#include <unistd.h>

#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace quillmark::relay {

bool StartsInstance(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    // A trailing --ui-port with no value moves i past the end, which ends the loop and still
    // counts as a start.
    if (args[i] == "--ui-port") {
      ++i;  // its value, whatever it is: the instance refuses one that is no port
    } else if (args[i] != "--headless" && args[i] != "--background") {
      return false;
    }
  }
  return true;
}

Program ChooseProgram(const std::vector<std::string>& args, bool display) {
  if (!display) return Program::kHeadless;
  if (!StartsInstance(args)) return Program::kHeadless;
  for (const auto& a : args) {
    if (a == "--headless") return Program::kHeadless;
  }
  return Program::kDesktop;
}

bool HasDisplay() { return platform::Getenv("DISPLAY") || platform::Getenv("WAYLAND_DISPLAY"); }

int ExecProgram(Program program, int argc, char** argv) {
  const bool desktop = program == Program::kDesktop;
  std::string path = desktop ? "quillmark-desktop" : "quillmark-headless";
  if (auto self = platform::ExecutablePath())
    path = platform::JoinPath(platform::DirName(*self), path);
  std::vector<std::string> args(argv, argv + argc);
  // With argc 0 the list is empty, and args[0] below needs an element.
  if (args.empty()) args.emplace_back();
  args[0] = path;
  auto err = platform::ExecProcess(path, args);
  std::string msg = std::string("quillmark: cannot start the ") +
                    (desktop ? "desktop" : "headless") + " instance: " + err.message() + "\n";
  (void)!::write(2, msg.data(), msg.size());
  return 1;
}

}  // namespace quillmark::relay
