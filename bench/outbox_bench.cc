// The outbox at its largest, 500 items: Add and Next (each change fsync'd) side by side
// with the floor, one bare fsync'd write of the same bytes. Then what the journal is
// for: hooks per second at depth 400 against depth 0 (target at least 0.9x), and one
// durable Add against a bare append + fsync of a record of the same size (target at most
// 2x). Times are only reported; the exit status fails only when something could not run.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench/args.h"
#include "bench/event.h"
#include "outbox/outbox.h"
#include "platform/atomic_file.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quillmark::Now;
using quillmark::Time;
using quillmark::outbox::Item;
using quillmark::outbox::Queue;
using quillmark::protocol::Event;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}


// Milliseconds per call of f, median over runs; setup runs untimed before each call.
double Measure(int runs, const std::function<void()>& setup, const std::function<bool()>& f,
               const char* what) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    setup();
    const auto start = std::chrono::steady_clock::now();
    if (!f()) {
      std::fprintf(stderr, "outbox_bench: %s failed\n", what);
      std::exit(1);
    }
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
  }
  return Median(ms);
}

// Hooks per second taken by Add into a queue holding depth items: each added item is
// finished again untimed, so that the depth stays. Mean over the calls, compactions
// included.
double HooksPerSecond(const fs::path& dir, size_t depth, int calls) {
  fs::create_directories(dir);
  auto opened = Queue::Open(dir.string());
  if (!opened) {
    std::fprintf(stderr, "outbox_bench: %s\n", opened.error().message().c_str());
    std::exit(1);
  }
  std::unique_ptr<Queue> q = std::move(*opened);
  const Time now = Now();
  for (size_t i = 0; i < depth; ++i) {
    if (!q->Add("owner", MakeEvent("evt_depth_" + std::to_string(i), now))) std::exit(1);
  }
  double seconds = 0;
  for (int i = 0; i < calls; ++i) {
    const std::string id = "evt_hook_" + std::to_string(i);
    const auto event = MakeEvent(id, now);
    const auto start = std::chrono::steady_clock::now();
    if (!q->Add("owner", event, "01767323045000000000-" + std::to_string(i))) {
      std::fprintf(stderr, "outbox_bench: Add at depth %zu failed\n", depth);
      std::exit(1);
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    (void)q->Finish(id, false);
  }
  return calls / seconds;
}

bool BareWrite(const std::string& path, const std::string& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size()) &&
            ::fsync(fd) == 0;
  return ::close(fd) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = RunsArg(argc, argv, 30, "outbox_bench");
  if (runs < 0) return 2;

  // The data directory's file system decides what an fsync costs: measure there when it
  // is known, else in the temporary folder.
  const char* base_env = std::getenv("QUILLMARK_BENCH_DIR");
  const fs::path base = base_env ? fs::path(base_env) : fs::temp_directory_path();
  const fs::path dir = base / ("quillmark-outbox-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  struct Cleanup {
    fs::path dir;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{dir};

  // 499 queued items; each Add run takes the 500th place, which is then freed untimed.
  const Time now = Now();
  std::vector<Item> items;
  for (int i = 0; i < 499; ++i) {
    items.push_back({.owner = "owner",
                     .event = MakeEvent("evt_" + std::to_string(i), now - 1h),
                     .next = {now - 1h, 0}});
  }
  {
    std::vector<Item> full = items;
    full.push_back({.owner = "owner", .event = MakeEvent("evt_full", now - 1h)});
    const std::string data = quillmark::outbox::EncodeItems(full);
    if (!BareWrite((dir / "outbox.json").string(), quillmark::outbox::EncodeItems(items))) {
      std::fprintf(stderr, "outbox_bench: cannot write in %s\n", dir.c_str());
      return 1;
    }
    auto opened = Queue::Open(dir.string());
    if (!opened) {
      std::fprintf(stderr, "outbox_bench: %s\n", opened.error().message().c_str());
      return 1;
    }
    std::unique_ptr<Queue> q = std::move(*opened);
    const std::string floor_path = (dir / "floor.json").string();
    const std::string atomic_path = (dir / "atomic.json").string();

    const double floor = Measure(
        runs, [] {}, [&] { return BareWrite(floor_path, data); }, "bare write");
    const double atomic = Measure(
        runs, [] {}, [&] { return bool(quillmark::WriteFileAtomic(atomic_path, data, 0600)); },
        "atomic write");
    int n = 0;
    std::string id;
    const double add = Measure(
        runs,
        [&] {
          if (!id.empty()) (void)q->Finish(id, false);
          id = "evt_add_" + std::to_string(n++);
        },
        [&] { return bool(q->Add("owner", MakeEvent(id, now))); }, "Add");
    (void)q->Finish(id, false);
    if (!q->Add("owner", MakeEvent("evt_last", now))) return 1;
    const double next = Measure(
        runs, [] {}, [&] { return q->Next("owner", Now()).has_value(); }, "Next");
    // Next that drops one expired item, and so writes the remaining 499.
    const double next_drop = Measure(
        runs,
        [&] {
          (void)q->Finish("evt_stale", false);
          (void)q->Finish("evt_last", false);
          (void)q->Add("owner", MakeEvent("evt_stale", now - 24h));
        },
        [&] { return q->Next("owner", Now()).has_value(); }, "Next dropping");
    const double finish = Measure(
        runs, [] {}, [&] { return bool(q->Finish("evt_0", true)); }, "Finish retry");

    std::printf("outbox at 500 items, %zu-byte file, %d runs each (median per call)\n", data.size(),
                runs);
    std::printf("  floor: bare write + fsync:         %8.3f ms\n", floor);
    std::printf("  atomic write (tmp, fsync, rename): %8.3f ms  (%.2fx floor)\n", atomic,
                atomic / floor);
    std::printf("  Add (the 500th item):              %8.3f ms  (%.2fx floor)\n", add, add / floor);
    std::printf("  Finish with retry:                 %8.3f ms  (%.2fx floor)\n", finish,
                finish / floor);
    std::printf("  Next, nothing expired (no write):  %8.3f ms  (%.3fx floor)\n", next,
                next / floor);
    std::printf("  Next dropping one expired item:    %8.3f ms  (%.2fx floor)\n", next_drop,
                next_drop / floor);
  }

  {
    // Side by side, in turns, so that both see the same disk.
    const int calls = std::max(runs * 10, 100);
    double at0 = 0, at400 = 0;
    for (int round = 0; round < 3; ++round) {
      const std::string tag = std::to_string(round);
      at0 += HooksPerSecond(dir / ("depth0-" + tag), 0, calls);
      at400 += HooksPerSecond(dir / ("depth400-" + tag), 400, calls);
    }
    at0 /= 3;
    at400 /= 3;

    // One Add into a journal against the floor: a bare append + fsync of as many bytes.
    fs::create_directories(dir / "add");
    auto opened = Queue::Open((dir / "add").string());
    if (!opened) return 1;
    std::unique_ptr<Queue> q = std::move(*opened);
    const Time now = Now();
    if (!q->Add("owner", MakeEvent("evt_first", now))) return 1;  // writes outbox.json
    const size_t record =
        quillmark::outbox::EncodeItems({{.owner = "owner", .event = MakeEvent("evt_x", now)}})
            .size() +
        64;
    const std::string line(record, 'x');
    const std::string append_path = (dir / "append.log").string();
    const int fd = ::open(append_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return 1;
    int n = 0;
    std::vector<double> add_ms, append_ms;
    for (int i = 0; i < calls; ++i) {
      const auto event = MakeEvent("evt_side_" + std::to_string(n++), now);
      auto start = std::chrono::steady_clock::now();
      if (!q->Add("owner", event)) return 1;
      add_ms.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count());
      (void)q->Finish(event.event_id, false);
      start = std::chrono::steady_clock::now();
      if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()) ||
          ::fsync(fd) != 0) {
        return 1;
      }
      append_ms.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count());
    }
    ::close(fd);
    const double add = Median(add_ms), append = Median(append_ms);
    std::printf("journal, %d calls each\n", calls);
    std::printf("  hooks/s at depth 0:                %8.0f\n", at0);
    std::printf("  hooks/s at depth 400:              %8.0f  (%.2fx depth 0; floor 0.90x)\n", at400,
                at400 / at0);
    std::printf("  floor: bare append + fsync, %zu B: %8.3f ms\n", record, append);
    std::printf("  durable Add:                       %8.3f ms  (%.2fx floor; target at most 2x)\n",
                add, add / append);
  }
  return 0;
}
