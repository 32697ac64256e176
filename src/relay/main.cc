// Process entry. Agents start this executable for every hook, so it decides its mode
// before anything else and keeps the relay path free of the desktop libraries: the
// desktop instance is a separate executable installed beside this one.
#include <unistd.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "protocol/agents.h"
#include "relay/endpoint_file.h"
#include "relay/forward.h"

namespace {

// Never prints, never fails: a failed relay must not make an agent's hook fail.
int RunRelay(std::string_view agent) {
  auto dir = quillmark::localipc::Directory();
  if (!dir) return 0;
  (void)quillmark::localipc::Forward(*dir, agent, 0);
  return 0;
}

int RunDesktop(int argc, char** argv) {
  auto self = quillmark::platform::ExecutablePath();
  std::string desktop = "quillmark-desktop";
  if (self) desktop = quillmark::platform::JoinPath(quillmark::platform::DirName(*self), desktop);
  std::vector<std::string> args(argv, argv + argc);
  args[0] = desktop;
  auto err = quillmark::platform::ExecProcess(desktop, args);
  std::string msg = "quillmark: cannot start the desktop instance: " + err.message() + "\n";
  (void)!::write(2, msg.data(), msg.size());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using quillmark::protocol::kRelayPrefix;
  if (argc > 1) {
    const std::string_view first = argv[1];
    if (first.starts_with(kRelayPrefix)) return RunRelay(first.substr(kRelayPrefix.size()));
    if (first == "hook") {
      if (argc == 4 && std::strcmp(argv[2], "--agent") == 0) return RunRelay(argv[3]);
      return 0;
    }
  }
  // The update helper and the desktop instance both live in the desktop executable.
  return RunDesktop(argc, argv);
}
