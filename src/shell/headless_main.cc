// quillmark-headless: the command line, the update helper, and the instance without a
// window (`--headless`, or no display). The interface is served to a browser on
// loopback. Links no desktop library: a remote machine has no use for them.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "relay/launch.h"
#include "shell/cli.h"
#include "shell/headless.h"
#include "shell/instance.h"
#include "updater/handoff.h"

static_assert(quillmark::relay::kUpdateHelperWord == quillmark::updater::kApplyUpdateMode,
              "the entry executable sends the update helper here");

int main(int argc, char** argv) {
  using namespace quillmark;
  // Before anything else: the helper must not take the instance's place or files.
  if (updater::RunUpdateHelper(std::vector<std::string>(argv + 1, argv + argc))) return 0;
  const std::vector<std::string> args(argv + 1, argv + argc);
  // A mistyped command is refused, not taken for a start of the instance.
  if (argc > 1 && (shell::IsCommand(argv[1]) || !relay::StartsInstance(args))) {
    return shell::RunCommand(args, std::cin, std::cout, std::cerr);
  }
  // Without --headless this start found no display, here or in the desktop executable.
  const bool asked = shell::HasArg(argc, argv, "--headless");
  shell::HeadlessShell headless;  // takes the stop signals from here on
  auto listening = [asked](const std::string& address) {
    std::printf(asked ? "Quillmark is running. Open %s in a browser on this machine (the "
                        "address opens once; `quillmark ui` gives another).\n"
                      : "Quillmark found no display and runs without its window. Open %s in "
                        "a browser on this machine (the address opens once; `quillmark ui` "
                        "gives another).\n",
                address.c_str());
    std::fflush(stdout);
  };
  return shell::RunInstance(argc, argv, listening, [&headless](shell::Host& host) {
    headless.SetEventSink(host.events);
    return headless.Run(host.app);
  });
}
