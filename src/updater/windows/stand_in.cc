// Stands in for the instance's program (quillmark-headless.exe) in the Windows update
// test where the build has none:
//   stand_in quillmark-apply-update ARGS...   the update helper, as that program runs it
//   stand_in [ARGS...]                        an instance: adds a line with its arguments
//                                             to started.txt beside it, then runs until
//                                             asked to stop when the first is --background,
//                                             else ends
#include <cstdio>
#include <string>
#include <vector>

#include "platform/env.h"
#include "platform/fs.h"
#include "platform/signals.h"
#include "updater/handoff.h"

int main(int argc, char** argv) {
  using namespace quillmark;
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (updater::RunUpdateHelper(args)) return 0;
  auto self = platform::ExecutablePath();
  if (!self) return 1;
  std::string line;
  for (const auto& a : args) line += (line.empty() ? "" : " ") + a;
  std::FILE* f =
      std::fopen(platform::JoinPath(platform::DirName(*self), "started.txt").c_str(), "ab");
  if (!f) return 1;
  std::fprintf(f, "%s\n", line.c_str());
  std::fclose(f);
  if (!args.empty() && args[0] == "--background") {
    platform::CatchStopSignals();
    platform::WaitForStopSignal();
  }
  return 0;
}
