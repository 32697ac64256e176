// A writer killed at random moments never leaves a broken outbox.json or journal nor
// loses an event whose Add had returned.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <random>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "outbox/outbox.h"
#include "testing/test_env.h"

namespace quillmark::outbox {
namespace {

constexpr int kKills = 48;
constexpr size_t kKeepBelow = 450;  // the writer removes old items to stay under the cap

void Report(int fd, char kind, const std::string& id) {
  const std::string line = std::string(1, kind) + " " + id + "\n";
  // One short write to a pipe is atomic: the reader never sees half a line.
  if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(3);
}

// The child: adds events for ever, reporting each id once Add has returned success.
// "R id" is reported before an item is removed, since the removal may land unreported.
[[noreturn]] void Writer(const std::string& dir, int cycle, int fd) {
  auto q = Queue::Open(dir);
  if (!q) _exit(2);
  for (int n = 0;; ++n) {
    if ((*q)->Count() >= kKeepBelow) {
      // All items are due and fresh: Next gives the oldest.
      const std::string oldest = (*q)->Next("owner", Now())->event.event_id;
      Report(fd, 'R', oldest);
      if (!(*q)->Finish(oldest, false)) _exit(4);
      continue;
    }
    protocol::Event e;
    e.event_id = "evt_" + std::to_string(cycle) + "_" + std::to_string(n);
    e.type = std::string(protocol::kCompleted);
    e.agent = "claude";
    e.project = "crash";
    e.finished_at = Now();
    e.input = std::string(300, 'i');
    e.output = std::string(300, 'o');
    // With its hook's id, as the intake adds: taken together or not at all, or a replay
    // of the hook would make a second event.
    if (!(*q)->Add("owner", e, "hook_" + e.event_id)) _exit(5);
    Report(fd, 'A', e.event_id);
  }
}

TEST(OutboxCrash, KilledWriterLeavesAValidFileWithEveryAcknowledgedEvent) {
  testing::TempDir dir;
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> acks_before_kill(0, 3);
  std::uniform_int_distribution<int> delay_us(0, 30000);

  // Start close to the cap, so that writes are full-sized and removals happen too.
  std::set<std::string> acknowledged;
  {
    auto q = Queue::Open(dir.path());
    ASSERT_TRUE(q);
    std::vector<Item> seed_items;
    for (size_t i = 0; i + 10 < kKeepBelow; ++i) {
      protocol::Event e;
      e.event_id = "evt_seed_" + std::to_string(i);
      e.type = std::string(protocol::kCompleted);
      e.finished_at = Now();
      e.output = std::string(600, 'o');
      seed_items.push_back({.owner = "owner", .event = e, .next = {Now(), 0}});
      acknowledged.insert(e.event_id);
    }
    testing::WriteAll(dir / "outbox.json", EncodeItems(seed_items));
  }
  size_t total_acks = 0, largest = 0;
  for (int cycle = 0; cycle < kKills; ++cycle) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      Writer(dir.path(), cycle, fds[1]);
    }
    ::close(fds[1]);
    // Let the writer acknowledge a few adds (none, sometimes), then kill it at a random
    // moment of what follows: mostly inside the next write.
    const size_t wait_for = static_cast<size_t>(acks_before_kill(rng));
    std::string lines;
    size_t seen = 0;
    char buf[65536];
    while (seen < wait_for) {
      pollfd p = {fds[0], POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, 20000), 1) << "the writer went quiet";
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      ASSERT_GT(n, 0) << "the writer died by itself";
      for (ssize_t i = 0; i < n; ++i) seen += buf[i] == '\n';
      lines.append(buf, static_cast<size_t>(n));
    }
    ::usleep(static_cast<useconds_t>(delay_us(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself: status " << status;

    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) lines.append(buf, n);
    ::close(fds[0]);
    std::istringstream in(lines);
    for (std::string kind, id; in >> kind >> id;) {
      if (kind == "A") {
        acknowledged.insert(id);
        ++total_acks;
      } else {
        acknowledged.erase(id);
      }
    }

    auto q = Queue::Open(dir.path());
    ASSERT_TRUE(q) << "after kill " << cycle << ": " << q.error().message();
    EXPECT_FALSE((*q)->damage()) << "after kill " << cycle << ": " << (*q)->damage()->file.reason;
    auto items = ReadStored(dir.path()).value_or(std::vector<Item>{});
    ASSERT_LE(items.size(), kMaxItems);
    largest = std::max(largest, items.size());
    std::set<std::string> ids;
    for (const auto& it : items) {
      ASSERT_TRUE(ids.insert(it.event.event_id).second) << "duplicate " << it.event.event_id;
      if (!it.event.event_id.starts_with("evt_seed_")) {
        ASSERT_TRUE((*q)->Taken("hook_" + it.event.event_id))
            << "after kill " << cycle << " " << it.event.event_id << " without its hook";
      }
    }
    for (const auto& id : acknowledged) {
      ASSERT_TRUE(ids.count(id)) << "after kill " << cycle << " lost acknowledged " << id;
    }
  }
  size_t leftovers = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    leftovers += e.path().filename().string().starts_with("outbox.json.tmp-");
  }
  std::cout << "[ info ] " << kKills << " kills, " << total_acks << " acknowledged adds, "
            << "largest queue " << largest << ", " << leftovers
            << " kills landed inside a write (temporary files left)\n";
}

}  // namespace
}  // namespace quillmark::outbox
