// Held-back stop hooks: a thousand Claude Code stops whose transcripts never show the
// reply, each waiting through every attempt (about 20 s). Prints the threads at the
// peak, the peak and final resident memory, and how many hooks were handed on.
// Targets: peak under 100 MB, memory given back afterwards.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "bench/args.h"

namespace {

using namespace std::chrono;
using namespace quillmark;
namespace fs = std::filesystem;

long StatusKiB(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  const std::string name = std::string(field) + ":";
  while (std::getline(f, line)) {
    if (line.rfind(name, 0) == 0) return std::stol(line.substr(name.size()));
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  const int hooks = RunsArg(argc, argv, 1000, "capture_bench");
  if (hooks < 0) return 2;
  char tmpl[] = "/tmp/quillmark-capture-XXXXXX";
  const std::string home = mkdtemp(tmpl);
  const std::string config = home + "/.config/Quillmark";
  fs::create_directories(config);
  std::ofstream(config + "/settings.json") << R"({"api_url":"","enabled":{"claude":true}})";
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);

  // A transcript with the prompt and a long tool exchange, but no reply yet.
  const std::string transcript = home + "/session.jsonl";
  {
    std::ofstream t(transcript);
    nlohmann::json user = {{"type", "user"},
                           {"sessionId", "s"},
                           {"message", {{"role", "user"}, {"content", "run the tests"}}}};
    t << user.dump() << '\n';
    nlohmann::json tool = {
        {"type", "user"},
        {"sessionId", "s"},
        {"message",
         {{"role", "user"},
          {"content", nlohmann::json::array(
                          {{{"type", "tool_result"}, {"content", std::string(2000, 'x')}}})}}}};
    for (int i = 0; i < 100; ++i) t << tool.dump() << '\n';
  }

  auto app = app::App::NewApp();
  if (!app) {
    std::fprintf(stderr, "cannot start: %s\n", app.error().message().c_str());
    return 2;
  }
  const long before = StatusKiB("VmRSS");
  const auto start = steady_clock::now();
  for (int i = 0; i < hooks; ++i) {
    nlohmann::json stop = {
        {"hook_event_name", "Stop"},     {"session_id", "session-" + std::to_string(i)},
        {"transcript_path", transcript}, {"cwd", "/home/dev/src/app"},
        {"last_assistant_message", ""},  {"stop_hook_active", false}};
    if (auto s = (*app)->intake().Handle("claude", stop.dump()); !s) {
      std::fprintf(stderr, "hook refused: %s\n", s.error().message().c_str());
      return 2;
    }
  }
  long peak_threads = 0;
  // Every stop waits through all its attempts: 19.5 s, then a little for the last ones.
  while (steady_clock::now() - start < seconds(22)) {
    peak_threads = std::max(peak_threads, StatusKiB("Threads"));
    std::this_thread::sleep_for(milliseconds(100));
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf(
      "%d held-back stops: peak RSS %.1f MB (target < 100 MB), %ld threads at most, "
      "RSS before %.1f MB, after %.1f MB\n",
      hooks, static_cast<double>(usage.ru_maxrss) / 1024.0, peak_threads,
      static_cast<double>(before) / 1024.0, static_cast<double>(StatusKiB("VmRSS")) / 1024.0);
  app->reset();
  fs::remove_all(home);
  return usage.ru_maxrss < 100 * 1024 ? 0 : 1;
}
