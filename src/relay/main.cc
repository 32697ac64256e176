// Process entry. Agents start this executable for every hook, so it decides its mode
// before anything else and keeps the relay path free of the instance's libraries: the
// instance and the command line are separate executables installed beside this one.
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/agents.h"
#include "relay/endpoint_file.h"
#include "relay/forward.h"
#include "relay/launch.h"

namespace {

// Never prints, never fails: a failed relay must not make an agent's hook fail.
int RunRelay(std::string_view agent) {
  auto dir = quillmark::relay::Directory();
  if (!dir) return 0;
#ifdef _WIN32
  _setmode(0, _O_BINARY);  // the payload byte for byte, no CRLF translation
#endif
  (void)quillmark::relay::Forward(*dir, agent, 0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quillmark::relay;
  using quillmark::protocol::kRelayPrefix;
  if (argc > 1) {
    const std::string_view first = argv[1];
    if (first.starts_with(kRelayPrefix)) return RunRelay(first.substr(kRelayPrefix.size()));
    if (first == "hook") {
      if (argc == 4 && std::strcmp(argv[2], "--agent") == 0) return RunRelay(argv[3]);
      return 0;
    }
  }
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
#ifdef _WIN32
  // No display variables here: quillmark-desktop asks the session for its desktop and
  // hands a start without one on to quillmark-headless.
  const bool display = true;
#else
  const bool display = HasDisplay();
#endif
  return ExecProgram(ChooseProgram(args, display), argc, argv);
}
