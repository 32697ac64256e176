// The endpoint under load: a headless instance, then many hooks at once, first through
// relay processes as agents run them, then straight over HTTP. Prints hooks per second,
// p50/p99 latency and how many hooks never reached the intake (every Claude Code hook
// leaves one line in the hook trace), and the instance's memory idle (RSS at most 20 MB)
// and after the load, with no desktop library mapped. Inside a keyring session
// (scripts/keyring-session) it also runs a signed-in instance against a quick service
// and then against one that takes 25 s per answer: hooks must not notice.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "bench/args.h"
#include "delivery/client.h"
#include "delivery/fake_service.h"
#include "platform/credentials.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "protocol/runtime_file.h"
#include "relay/http_request.h"

namespace {

using namespace std::chrono;
using namespace quillmark;

// The outcome of one load: a latency in milliseconds for every hook sent, failed ones included,
// and the number that failed.
struct Run {
  std::vector<double> ms;
  int failed = 0;
};

// Sorts its own copy, so the caller's samples keep their order. The index is p times the count,
// rounded down and capped at the last element: ten samples give index 5 for p50 and 9 for p99, and
// p = 1 would give 10 without the cap. No samples give 0.
double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// Counts newlines, so a last line still being written is left out, and a file that cannot be
// opened counts as 0. Callers subtract a count taken before the load, because the trace keeps
// growing through both phases.
size_t TraceLines(const std::string& path) {
  std::ifstream f(path);
  return static_cast<size_t>(std::count(std::istreambuf_iterator<char>(f), {}, '\n'));
}

// A value in KiB from a /proc file of pid ("status" VmRSS:, "smaps_rollup" Pss:); -1 if none.
long ProcKiB(int pid, const char* file, std::string_view key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/" + file);
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with(key)) return std::stol(line.substr(key.size()));
  }
  return -1;
}

// The shared objects pid maps, and those of them that belong to the desktop.
std::pair<size_t, std::vector<std::string>> MappedLibraries(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/maps");
  std::set<std::string> all, desktop;
  for (std::string line; std::getline(f, line);) {
    const auto slash = line.find('/');
    if (slash == std::string::npos || line.find(".so", slash) == std::string::npos) continue;
    const std::string path = line.substr(slash);
    all.insert(path);
    const std::string name = path.substr(path.rfind('/') + 1);
    for (const char* lib : {"libgtk", "libgdk-", "libwebkit", "libjavascriptcore"}) {
      if (name.starts_with(lib)) desktop.insert(name);
    }
  }
  return {all.size(), {desktop.begin(), desktop.end()}};
}

constexpr long kIdleTargetKiB = 20 * 1024;

// The instance's memory and libraries, the target beside RSS when given; false when it
// misses it or maps a desktop library.
bool ReportMemory(const char* what, int pid, long target_kib) {
  const long rss = ProcKiB(pid, "status", "VmRSS:"), pss = ProcKiB(pid, "smaps_rollup", "Pss:");
  const auto [libraries, desktop] = MappedLibraries(pid);
  std::string names;
  for (const auto& d : desktop) names += " " + d;
  const std::string target =
      target_kib > 0 ? " (target <= " + std::to_string(target_kib) + " KiB)" : "";
  std::printf("%s RSS: %ld KiB%s, PSS %ld KiB, %zu shared objects, desktop libraries: %s\n", what,
              rss, target.c_str(), pss, libraries, desktop.empty() ? "none" : names.c_str());
  return rss > 0 && (target_kib <= 0 || rss <= target_kib) && desktop.empty();
}

// Cycles through the three events by i: 0 is a prompt, 1 a tool use, 2 a stop, 3 a prompt again.
// The fields of all three are in every payload, so only the event name and the worker's session
// change. One worker keeps one session, such as load-0.
std::string Payload(int worker, int i) {
  const char* names[] = {"UserPromptSubmit", "PostToolUse", "Stop"};
  return R"({"session_id":"load-)" + std::to_string(worker) + R"(","cwd":"/home/dev/src/app",)"
         R"("hook_event_name":")" + names[i % 3] + R"(","prompt":"go","last_assistant_message":"ok",)"
         R"("transcript_path":"","stop_hook_active":false,"tool_name":"Bash"})";
}

// Runs `per_worker` hooks on each of `workers` threads through send; returns the run.
template <class Send>
Run Load(int workers, int per_worker, Send send) {
  Run run;
  std::mutex mu;
  std::vector<std::thread> threads;
  for (int w = 0; w < workers; ++w) {
    // w is captured by value because the loop changes it while threads are starting. The
    // references to the other locals stay valid because every thread is joined before Load
    // returns.
    threads.emplace_back([&, w] {
      // Each thread collects its own samples and merges them once at the end, so waiting for the
      // lock never shows up in a measured latency.
      std::vector<double> mine;
      int failed = 0;
      for (int i = 0; i < per_worker; ++i) {
        const auto start = steady_clock::now();
        // A failed send is timed like any other, so timeouts raise the percentiles instead of
        // vanishing from them.
        if (!send(w, i)) ++failed;
        mine.push_back(duration<double, std::milli>(steady_clock::now() - start).count());
      }
      std::lock_guard lock(mu);
      run.ms.insert(run.ms.end(), mine.begin(), mine.end());
      run.failed += failed;
    });
  }
  for (auto& t : threads) t.join();
  return run;
}

// What counts as arrived is up to the caller: new trace lines in main, successful sends in the
// slow-service comparison. The subtraction is guarded because these are unsigned: 10 sent and 12
// arrived must print 0 lost, not a huge wrapped number.
void Report(const char* what, const Run& run, double seconds, size_t sent, size_t arrived) {
  std::printf("%s: %zu hooks in %.2f s = %.0f hooks/s, p50 %.2f ms, p99 %.2f ms, lost %zu%s\n",
              what, sent, seconds, static_cast<double>(sent) / seconds, Percentile(run.ms, 0.5),
              Percentile(run.ms, 0.99), sent > arrived ? sent - arrived : 0,
              run.failed ? " (some senders saw errors)" : "");
}

// Waits until the instance in run_dir answers; its endpoint, or one without a secret.
protocol::Endpoint WaitForInstance(const std::string& run_dir) {
  for (int i = 0; i < 400; ++i) {
    if (auto e = protocol::ReadEndpoint(run_dir)) {
      auto st = relay::Exchange(*e, "GET", "/health", "", milliseconds(500));
      if (st && *st == 204) return *e;
    }
    std::this_thread::sleep_for(milliseconds(25));
  }
  return {};
}

// A stop with its reply: every one makes an event that is queued and delivered.
std::string Completion(const std::string& tag, int worker, int i) {
  // The session id is made of tag, worker and i, as in quick-3-7, so no two stops share a session,
  // within a run or between the quick and the slow one.
  return R"({"session_id":")" + tag + "-" + std::to_string(worker) + "-" + std::to_string(i) +
         R"(","cwd":"/home/dev/src/app","hook_event_name":"Stop","last_assistant_message":"ok",)"
         R"("transcript_path":"","stop_hook_active":false})";
}

// Signed in, the same load against a quick service and a slow one. 0 when the slow
// service costs the hooks at most 1.5x in rate and p99.
int SlowServiceComparison(int workers, int per_worker) {
  delivery::FakeService service;
  char tmpl[] = "/tmp/quillmark-load-XXXXXX";
  const std::string home = mkdtemp(tmpl);
  const std::string config = home + "/.config/Quillmark";
  std::filesystem::create_directories(config);
  const std::string device = "bench" + std::to_string(::getpid()) + std::string(24, '0');
  auto session = service.SignIn("bench@example.com", device);
  auto store = platform::SystemCredentialStore();
  const delivery::Tokens tokens{session.access_token, session.refresh_token, session.expires_at,
                             session.device_id};
  if (!store->Write("Quillmark", service.url() + "/" + device, delivery::EncodeTokens(tokens))) {
    std::fprintf(stderr, "no keyring to sign in with\n");
    return 2;
  }
  std::ofstream(config + "/settings.json")
      << R"({"api_url":")" << service.url() << R"(","device_uid":")" << device
      << R"(","owner_id":")" << session.user_id << R"(","enabled":{"claude":true}})";
  std::vector<std::string> env = {"HOME=" + home, "XDG_CONFIG_HOME=" + home + "/.config",
                                  "QUILLMARK_SMOKE=1", "QUILLMARK_DEV=1", "PATH=/usr/bin:/bin"};
  if (auto bus = platform::Getenv("DBUS_SESSION_BUS_ADDRESS")) {
    env.push_back("DBUS_SESSION_BUS_ADDRESS=" + *bus);
  }
  auto instance = platform::Child::Start({.argv = {QUILLMARK_EXE, "--headless"}, .env = env});
  if (!instance) return 2;
  const protocol::Endpoint endpoint = WaitForInstance(home + "/.quillmark/run");
  if (endpoint.secret.empty()) {
    std::fprintf(stderr, "the signed-in instance did not come up\n");
    return 2;
  }
  auto load = [&](const char* tag, const char* what) {
    const auto start = steady_clock::now();
    Run run = Load(workers, per_worker, [&](int w, int i) {
      auto st = relay::Exchange(endpoint, "POST", "/hook?agent=claude", Completion(tag, w, i),
                                seconds(2));
      return st && *st == 204;
    });
    const double secs = duration<double>(steady_clock::now() - start).count();
    const size_t sent = static_cast<size_t>(workers) * per_worker;
    Report(what, run, secs, sent, sent - static_cast<size_t>(run.failed));
    return std::pair{static_cast<double>(sent) / secs, Percentile(run.ms, 0.99)};
  };
  const auto quick = load("quick", "signed in, quick service");
  // Every answer now takes 25 s; the load starts once the worker is inside such an exchange.
  const size_t posted = service.Count("POST", "/v1/events");
  service.AnswerAll(delivery::FakeService::Answer{.status = 200, .body = "{}", .delay = seconds(25)});
  for (int i = 0; i < 200 && service.Count("POST", "/v1/events") == posted; ++i) {
    std::this_thread::sleep_for(milliseconds(50));
  }
  const auto slow = load("slow", "signed in, service answering after 25 s");
  const double rate = quick.first / slow.first, p99 = slow.second / std::max(quick.second, 0.001);
  std::printf("slow service against quick: %.2fx fewer hooks/s, p99 %.2fx (targets <= 1.5x)\n",
              rate, p99);
  service.AnswerAll(std::nullopt);
  instance->Terminate();
  (void)instance->Wait(seconds(30));
  (void)store->Delete("Quillmark", service.url() + "/" + device);
  std::filesystem::remove_all(home);
  return rate <= 1.5 && p99 <= 1.5 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = RunsArg(argc, argv, 300, "load_bench");
  if (runs < 0) return 2;
  const int per_worker = std::max(1, runs / 3);
  const int workers = 8;

  char tmpl[] = "/tmp/quillmark-load-XXXXXX";
  const std::string home = mkdtemp(tmpl);
  const std::string config = home + "/.config/Quillmark";
  std::filesystem::create_directories(config);
  std::ofstream(config + "/settings.json") << R"({"api_url":"","enabled":{"claude":true}})";
  std::vector<std::string> env = {"HOME=" + home, "XDG_CONFIG_HOME=" + home + "/.config",
                                  "QUILLMARK_SMOKE=1", "PATH=/usr/bin:/bin"};
  auto instance = platform::Child::Start({.argv = {QUILLMARK_EXE, "--headless"}, .env = env});
  if (!instance) {
    std::fprintf(stderr, "cannot start the instance: %s\n", instance.error().message().c_str());
    return 2;
  }
  const std::string run_dir = home + "/.quillmark/run";
  protocol::Endpoint endpoint;
  for (int i = 0; i < 400; ++i) {
    if (auto e = protocol::ReadEndpoint(run_dir)) {
      auto st = relay::Exchange(*e, "GET", "/health", "", milliseconds(500));
      if (st && *st == 204) {
        endpoint = *e;
        break;
      }
    }
    std::this_thread::sleep_for(milliseconds(25));
  }
  if (endpoint.secret.empty()) {
    std::fprintf(stderr, "the instance did not come up\n");
    return 2;
  }
  std::this_thread::sleep_for(seconds(1));
  bool memory = ReportMemory("idle instance", instance->pid(), kIdleTargetKiB);

  const std::string trace = run_dir + "/hook-debug.jsonl";
  const std::string relay_word = "quillmark-hook-claude";
  size_t before = TraceLines(trace);
  auto start = steady_clock::now();
  Run relays = Load(workers, per_worker, [&](int w, int i) {
    auto r = platform::RunProcess({.argv = {QUILLMARK_EXE, relay_word}, .env = env,
                                   .stdin_data = Payload(w, i), .timeout = seconds(10)});
    return r && r->exit_code == 0;
  });
  double secs = duration<double>(steady_clock::now() - start).count();
  size_t sent = static_cast<size_t>(workers) * per_worker;
  Report("relay processes, 8 at a time", relays, secs, sent, TraceLines(trace) - before);

  before = TraceLines(trace);
  const int direct_per_worker = per_worker * 10;
  start = steady_clock::now();
  Run direct = Load(workers, direct_per_worker, [&](int w, int i) {
    auto st = relay::Exchange(endpoint, "POST", "/hook?agent=claude", Payload(w, i), seconds(2));
    return st && *st == 204;
  });
  secs = duration<double>(steady_clock::now() - start).count();
  sent = static_cast<size_t>(workers) * direct_per_worker;
  const size_t arrived = TraceLines(trace) - before;
  Report("direct HTTP clients, 8 at a time", direct, secs, sent, arrived);
  std::printf("target: >= 2000 hooks/s; lost must be 0\n");
  std::this_thread::sleep_for(seconds(1));
  memory = ReportMemory("instance a second after the load", instance->pid(), 0) && memory;

  instance->Terminate();
  (void)instance->Wait(seconds(10));
  std::filesystem::remove_all(home);
  int status = (relays.failed || direct.failed || arrived < sent || !memory) ? 1 : 0;
  if (platform::Getenv("QUILLMARK_KEYRING_TESTS") == "1") {
    // Each hook here queues an event: both runs together stay below the outbox's 500.
    status = std::max(status, SlowServiceComparison(workers, std::min(per_worker, 25)));
  } else {
    std::printf("(run inside scripts/keyring-session for the slow-service comparison)\n");
  }
  return status;
}
