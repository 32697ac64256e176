// The desktop window against the least GTK and WebKit program that shows the same page
// (min_window): the time from start to the page's first Snapshot answered, and the
// memory of the whole process tree (the instance or the program with its WebKit
// processes) once the page has settled. Both run on an Xvfb of our own, alternately, in
// fresh homes and with the same environment. It prints the medians and their ratios; the
// targets are at most 1.2x, and nothing here asserts them.
#include <signal.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "bench/args.h"
#include "platform/env.h"
#include "platform/process.h"

namespace {

using namespace std::chrono;
using namespace quillmark;

constexpr const char* kTraceLine = "quillmark: first snapshot answered";
constexpr auto kStartLimit = seconds(60);
// Long enough for the page's first requests after the Snapshot and the web process's
// first collections.
constexpr auto kSettle = seconds(3);

// The first line a starting helper prints (Xvfb's display number, the bus address).
Result<std::string> FirstLine(platform::PipedChild& child, const char* what) {
  std::string out;
  char buf[256];
  const auto deadline = steady_clock::now() + seconds(20);
  while (out.find('\n') == std::string::npos) {
    auto got = child.Read(buf, sizeof buf, deadline);
    if (!got) return std::unexpected(got.error());
    if (got->n == 0) return Fail(std::string(what) + " printed nothing");
    out.append(buf, got->n);
  }
  return out.substr(0, out.find('\n'));
}

std::string ReadAll(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The process and all its descendants, through every thread's children.
void Tree(int pid, std::vector<int>& out) {
  out.push_back(pid);
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream f(task.path() / "children");
    int child;
    while (f >> child) Tree(child, out);
  }
}

// Gone, or a zombie nobody has collected yet.
bool Gone(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(f, stat)) return true;
  const auto close = stat.rfind(')');
  return close == std::string::npos || stat.substr(close + 2, 1) == "Z";
}

// The program's name from its command line: comm stops at 15 characters.
std::string Name(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/cmdline");
  std::string argv0;
  std::getline(f, argv0, '\0');
  if (argv0.empty()) return "?";
  return std::filesystem::path(argv0).filename().string();
}

// KiB; nothing when the process has gone or will not tell.
std::optional<long> PssKiB(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("Pss:", 0) == 0) return std::stol(line.substr(4));
  }
  return std::nullopt;
}

struct Sample {
  double start_ms = 0;
  long pss_kib = 0;
  int processes = 0;
  int unreadable = 0;                // processes whose memory could not be read
  std::map<std::string, long> by_name;  // KiB per executable name
};

struct Setup {
  std::string display;
  std::string bus;
};

// One start of program: to the trace line, the settle, the tree's memory, then SIGTERM.
Result<Sample> Measure(const std::string& program, const Setup& setup) {
  char tmpl[] = "/tmp/quillmark-window-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return Fail("mkdtemp failed");
  const std::string home = tmpl;
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } cleanup{home};
  std::filesystem::create_directories(home + "/.config");
  const std::string log = home + "/output.log";
  std::ofstream(log).close();

  std::vector<std::string> env = {"HOME=" + home,         "XDG_CONFIG_HOME=" + home + "/.config",
                                  "DISPLAY=" + setup.display, "DBUS_SESSION_BUS_ADDRESS=" + setup.bus,
                                  "QUILLMARK_DEV=1",      "NO_AT_BRIDGE=1",
                                  "QUILLMARK_STARTUP_TRACE=1"};
  for (const char* name : {"PATH", "TMPDIR", "XDG_RUNTIME_DIR", "LANG"}) {
    if (auto v = platform::Getenv(name)) env.push_back(std::string(name) + "=" + *v);
  }

  // Told of every write to the log, so the line is seen as it lands.
  const int notify = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (notify < 0) return Fail("inotify_init1 failed");
  struct Fd {
    int fd;
    ~Fd() {
      if (fd >= 0) ::close(fd);
    }
  } notify_fd{notify};
  if (inotify_add_watch(notify, log.c_str(), IN_MODIFY) < 0) return Fail("inotify_add_watch failed");

  const auto start = steady_clock::now();
  auto child = platform::Child::Start({.argv = {program}, .env = env}, log);
  if (!child) return std::unexpected(child.error());
  Fd exited{static_cast<int>(::syscall(SYS_pidfd_open, child->pid(), 0))};

  Sample sample;
  bool seen = false;
  bool ended = false;
  const auto deadline = start + kStartLimit;
  for (;;) {
    seen = ReadAll(log).find(kTraceLine) != std::string::npos;
    if (seen) {
      sample.start_ms = duration<double, std::milli>(steady_clock::now() - start).count();
      break;
    }
    const auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
    if (ended || left <= 0) break;
    struct pollfd p[2] = {{notify, POLLIN, 0}, {exited.fd, POLLIN, 0}};
    const int r = ::poll(p, exited.fd >= 0 ? 2 : 1, static_cast<int>(left));
    if (r > 0 && (p[0].revents & POLLIN)) {
      char events[4096];
      while (::read(notify, events, sizeof events) > 0) {
      }
    }
    // Ended early: one last look at what it wrote.
    if (r > 0 && exited.fd >= 0 && (p[1].revents & POLLIN)) ended = true;
  }
  if (!seen) {
    std::string out = ReadAll(log);
    if (out.size() > 2000) out = "..." + out.substr(out.size() - 2000);
    child->Terminate();
    (void)child->Wait(seconds(10));
    return Fail(program + " did not answer a Snapshot within " + std::to_string(kStartLimit.count()) +
                " s; its output:\n" + out);
  }

  std::this_thread::sleep_for(kSettle);
  std::vector<int> tree;
  Tree(child->pid(), tree);
  for (int pid : tree) {
    auto pss = PssKiB(pid);
    if (!pss) {
      if (!Gone(pid)) ++sample.unreadable;
      continue;
    }
    ++sample.processes;
    sample.pss_kib += *pss;
    sample.by_name[Name(pid)] += *pss;
  }

  child->Terminate();
  auto code = child->Wait(seconds(30));
  if (!code) return std::unexpected(code.error());
  // The next run starts only once every process of this one has gone.
  const auto gone_by = steady_clock::now() + seconds(10);
  while (!std::all_of(tree.begin(), tree.end(), Gone) && steady_clock::now() < gone_by) {
    std::this_thread::sleep_for(milliseconds(50));
  }
  for (int pid : tree) {
    if (!Gone(pid)) ::kill(pid, SIGKILL);
  }
  if (*code != 0) {
    std::fprintf(stderr, "%s exited with %d after SIGTERM\n", program.c_str(), *code);
  }
  return sample;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string Breakdown(const Sample& s) {
  std::vector<std::pair<long, std::string>> parts;
  for (const auto& [name, kib] : s.by_name) parts.emplace_back(kib, name);
  std::sort(parts.rbegin(), parts.rend());
  std::string out;
  char buf[128];
  for (const auto& [kib, name] : parts) {
    std::snprintf(buf, sizeof buf, "%s%s %.1f", out.empty() ? "" : ", ", name.c_str(), kib / 1024.0);
    out += buf;
  }
  return out + " MiB";
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = RunsArg(argc, argv, 5, "window_bench");
  if (runs < 0) return 2;
  if (!std::filesystem::exists("/usr/bin/Xvfb")) {
    std::fprintf(stderr, "window_bench: /usr/bin/Xvfb is missing\n");
    return 2;
  }

  auto xvfb = platform::PipedChild::Start(
      {.argv = {"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"}});
  if (!xvfb) {
    std::fprintf(stderr, "window_bench: Xvfb: %s\n", xvfb.error().message().c_str());
    return 2;
  }
  auto display = FirstLine(*xvfb, "Xvfb");
  if (!display) {
    std::fprintf(stderr, "window_bench: Xvfb: %s\n", display.error().message().c_str());
    return 2;
  }
  Setup setup{.display = ":" + *display};

  // Inside scripts/keyring-session the bus is already private (and has a keyring);
  // otherwise one of our own, never the user's.
  std::optional<platform::PipedChild> bus_daemon;
  const auto bus = platform::Getenv("DBUS_SESSION_BUS_ADDRESS");
  if (platform::Getenv("QUILLMARK_KEYRING_TESTS") == "1" && bus) {
    setup.bus = *bus;
  } else {
    auto daemon = platform::PipedChild::Start({.argv = {"dbus-daemon", "--session", "--print-address", "--nofork"}});
    if (!daemon) {
      std::fprintf(stderr, "window_bench: dbus-daemon: %s\n", daemon.error().message().c_str());
      return 2;
    }
    bus_daemon.emplace(std::move(*daemon));
    auto address = FirstLine(*bus_daemon, "dbus-daemon");
    if (!address) {
      std::fprintf(stderr, "window_bench: dbus-daemon: %s\n", address.error().message().c_str());
      return 2;
    }
    setup.bus = *address;
  }

  const std::string programs[2] = {QUILLMARK_EXE, MIN_WINDOW_EXE};
  const char* names[2] = {"quillmark", "min_window"};
  std::vector<Sample> samples[2];
  int failed = 0;
  std::printf("%d runs each on Xvfb %s, alternating, %lld s to settle before the memory is read\n", runs,
              setup.display.c_str(), static_cast<long long>(kSettle.count()));
  for (int i = 0; i < runs; ++i) {
    for (int k = 0; k < 2; ++k) {
      auto s = Measure(programs[k], setup);
      if (!s) {
        std::fprintf(stderr, "window_bench: %s\n", s.error().message().c_str());
        ++failed;
        continue;
      }
      std::printf("  %-10s run %d: %6.0f ms to the first Snapshot, %6.1f MiB PSS in %d processes%s\n", names[k],
                  i + 1, s->start_ms, s->pss_kib / 1024.0, s->processes,
                  s->unreadable ? (" (" + std::to_string(s->unreadable) + " unreadable)").c_str() : "");
      samples[k].push_back(std::move(*s));
    }
  }
  if (samples[0].empty() || samples[1].empty()) {
    std::fprintf(stderr, "window_bench: no complete runs to compare\n");
    return 1;
  }

  double start[2], pss[2];
  for (int k = 0; k < 2; ++k) {
    std::vector<double> ms, mib;
    for (const auto& s : samples[k]) {
      ms.push_back(s.start_ms);
      mib.push_back(s.pss_kib / 1024.0);
    }
    start[k] = Median(ms);
    pss[k] = Median(mib);
  }
  std::printf("medians                      quillmark  min_window  ratio (target <= 1.2x)\n");
  std::printf("  start to first Snapshot  %8.0f ms %8.0f ms  %.2fx\n", start[0], start[1], start[0] / start[1]);
  std::printf("  PSS of the process tree  %7.1f MiB %7.1f MiB  %.2fx\n", pss[0], pss[1], pss[0] / pss[1]);
  for (int k = 0; k < 2; ++k) {
    std::printf("  %s, last run: %s\n", names[k], Breakdown(samples[k].back()).c_str());
  }
  return failed ? 1 : 0;
}
