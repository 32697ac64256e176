// The instance both executables host, the headless one and the window's: one per user,
// the App and its bridge, and the browser interface (served in every mode: the command
// line reaches the instance through it).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "app/app.h"
#include "base/error.h"

namespace quillmark::shell {

// What a shell gets to host the App with.
struct Host {
  app::App& app;
  // One bridge operation: its name and its arguments (the text of a JSON array) → the
  // text of its JSON result, or the error the page shows. May block.
  std::function<Result<std::string>(std::string_view op, std::string_view args)> call;
  // Host events for the browser interface's listeners.
  std::function<void(const std::string& name, const std::string& json)> events;
  // A new one-time address of the browser interface, for a page window of the shell's;
  // an error when the interface does not listen.
  std::function<Result<std::string>()> page_address;
};

// Whether argv (with the program name) holds arg.
bool HasArg(int argc, char** argv, std::string_view arg);

// A switch variable counts only when it is exactly "1".
bool Switch(const char* name);

// Runs the instance and returns the process's exit status. argv: for --ui-port N (2 when
// N is unusable). listening, if set, is told the browser interface's address once it
// listens. run hosts the App until it quits and returns the exit status.
int RunInstance(int argc, char** argv, const std::function<void(const std::string&)>& listening,
                const std::function<int(Host&)>& run);

}  // namespace quillmark::shell
