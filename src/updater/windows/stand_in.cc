// Stands in for the instance's program (quillmark-headless.exe) in the Windows update
// test where the build has none. Each start adds a line "<pid> <arguments>" to a file
// beside the executable:
//   stand_in quillmark-apply-update ARGS...   helper.txt; then the update helper, as that
//                                             program runs it
//   stand_in [ARGS...]                        started.txt; an instance: with --background
//                                             first it runs until asked to stop, else it
//                                             ends
#include <cstdio>
#include <string>
#include <vector>

#include "platform/env.h"
#include "platform/fs.h"
#include "platform/proc.h"
#include "platform/signals.h"
#include "updater/handoff.h"

namespace {

bool Note(const char* name, const std::vector<std::string>& args) {
  using namespace quillmark;
  auto self = platform::ExecutablePath();
  if (!self) return false;
  std::string line = std::to_string(platform::CurrentProcessID());
  for (const auto& a : args) line += " " + a;
  line += "\n";
  std::FILE* f = std::fopen(platform::JoinPath(platform::DirName(*self), name).c_str(), "ab");
  if (!f) return false;
  std::fputs(line.c_str(), f);
  return std::fclose(f) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quillmark;
  const std::vector<std::string> args(argv + 1, argv + argc);
  const bool helper = !args.empty() && args[0] == updater::kApplyUpdateMode;
  if (!Note(helper ? "helper.txt" : "started.txt", args)) return 1;
  if (updater::RunUpdateHelper(args)) return 0;
  if (!args.empty() && args[0] == "--background") {
    platform::CatchStopSignals();
    platform::WaitForStopSignal();
  }
  return 0;
}
