/*
 * Checks the real clock with short real delays and the fake clock with exact steps. Real calls run
 * on other threads, so those tests signal a Flag from a callback and block on it before they read
 * what the calls did. The fake clock needs no such waiting: due calls have finished when Advance
 * returns, so the order and the times can be compared exactly.
 */
#include "base/clock.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/fake_clock.h"

namespace quillmark {
namespace {

using namespace std::chrono_literals;

// Set once from any thread; waited for with a generous limit so a slow machine passes.
class Flag {
 public:
  void Set() {
    std::lock_guard lock(mu_);
    set_ = true;
    // Notifying under the lock keeps a woken waiter inside WaitFor until Set is done with the
    // members; several tests destroy the Flag soon after the wait.
    cv_.notify_all();
  }
  bool WaitFor(std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mu_);
    // The predicate is tested before sleeping, so a Set that came first is not missed. On timeout
    // the result is false.
    return cv_.wait_for(lock, limit, [&] { return set_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

TEST(SystemClock, RunsACallAfterItsDelayOnAnotherThread) {
  SystemClock clock;
  Flag ran;
  std::thread::id where;
  // Taken before the timer is made, so the measured wait cannot come out shorter than the delay.
  const auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration waited{};
  auto timer = clock.AfterFunc(20ms, [&] {
    where = std::this_thread::get_id();
    waited = std::chrono::steady_clock::now() - start;
    ran.Set();
  });
  ASSERT_TRUE(ran.WaitFor());
  EXPECT_GE(waited, 20ms);
  EXPECT_NE(where, std::this_thread::get_id());
  EXPECT_FALSE(timer->Stop()) << "a call that ran cannot be stopped";
}

TEST(SystemClock, StoppedOrDroppedTimersNeverRun) {
  SystemClock clock;
  std::atomic<int> runs = 0;
  auto stopped = clock.AfterFunc(30ms, [&] { ++runs; });
  auto dropped = clock.AfterFunc(30ms, [&] { ++runs; });
  EXPECT_TRUE(stopped->Stop());
  EXPECT_FALSE(stopped->Stop());
  dropped.reset();
  Flag later;
  // Due 30ms after the other two, so once it has run their time has passed too and a count of 0
  // means something.
  auto witness = clock.AfterFunc(60ms, [&] { later.Set(); });
  ASSERT_TRUE(later.WaitFor());
  EXPECT_EQ(runs, 0);
}

TEST(SystemClock, DestructionCancelsWaitingCallsAndWaitsForRunningOnes) {
  std::atomic<bool> finished = false;
  std::atomic<int> cancelled_runs = 0;
  std::unique_ptr<Timer> slow, never;
  Flag started;
  {
    SystemClock clock;
    slow = clock.AfterFunc(0ms, [&] {
      started.Set();
      std::this_thread::sleep_for(100ms);
      finished = true;
    });
    never = clock.AfterFunc(1h, [&] { ++cancelled_runs; });
    // Without this wait the clock could be destroyed before the slow call starts, and the call
    // would be cancelled instead of waited for.
    ASSERT_TRUE(started.WaitFor());
  }
  // Set 100ms after the call began, so it is true here because the destructor waited.
  EXPECT_TRUE(finished);
  EXPECT_EQ(cancelled_runs, 0);
  EXPECT_FALSE(never->Stop()) << "handles outlive their clock safely";
}

TEST(SystemClock, ACallMayStopTimersScheduleMoreAndDestroyItsClock) {
  auto clock = std::make_unique<SystemClock>();
  std::mutex mu;
  std::unique_ptr<Timer> self, next;
  Flag second, destroyed;
  {
    // The call may fire before AfterFunc returns. Holding mu makes it wait until self is assigned.
    std::lock_guard lock(mu);
    self = clock->AfterFunc(1ms, [&] {
      std::lock_guard inner(mu);
      self->Stop();
      next = clock->AfterFunc(1ms, [&] { second.Set(); });
    });
  }
  ASSERT_TRUE(second.WaitFor());
  auto last = clock->AfterFunc(1ms, [&] {
    // The destructor runs on the clock's own worker here; waiting for the running call would be
    // waiting for itself.
    clock.reset();
    destroyed.Set();
  });
  ASSERT_TRUE(destroyed.WaitFor());
}

TEST(SystemClock, AThrowingCallLosesOnlyItself) {
  SystemClock clock;
  Flag after;
  auto bad = clock.AfterFunc(0ms, [] { throw std::runtime_error("boom"); });
  auto oom = clock.AfterFunc(0ms, [] { throw std::bad_alloc(); });
  // Due after both throwing calls, so it shows that the workers outlived them.
  auto good = clock.AfterFunc(5ms, [&] { after.Set(); });
  EXPECT_TRUE(after.WaitFor());
}

// A burst of timers (held-back hooks) runs on a few workers, and a call that blocks holds
// up only its own worker.
TEST(SystemClock, ManyTimersShareAFewThreadsAndABlockedCallHoldsUpNoOther) {
  SystemClock clock;
  Flag release, blocked_started;
  auto blocker = clock.AfterFunc(0ms, [&] {
    blocked_started.Set();
    release.WaitFor(10s);
  });
  ASSERT_TRUE(blocked_started.WaitFor());
  std::mutex mu;
  std::set<std::thread::id> threads;
  std::atomic<int> runs = 0;
  Flag all;
  constexpr int kTimers = 1000;
  std::vector<std::unique_ptr<Timer>> timers;
  for (int i = 0; i < kTimers; ++i) {
    timers.push_back(clock.AfterFunc(std::chrono::milliseconds(i % 7), [&] {
      {
        std::lock_guard lock(mu);
        threads.insert(std::this_thread::get_id());
      }
      // The atomic increment gives each call its own number, so exactly one sees 1000 and sets the
      // flag.
      if (++runs == kTimers) all.Set();
    }));
  }
  EXPECT_TRUE(all.WaitFor(10s)) << runs << " of " << kTimers << " ran";
  // Released after the check above, so the 1000 calls had to finish beside a blocked worker.
  release.Set();
  std::lock_guard lock(mu);
  EXPECT_LE(threads.size(), 4u);
}

TEST(FakeClock, RunsDueCallsInOrderOnlyWhenAdvanced) {
  testing::FakeClock clock;
  const Time start = clock.Now();
  std::vector<std::string> order;
  std::unique_ptr<Timer> chained;
  auto b = clock.AfterFunc(2s, [&] { order.push_back("b"); });
  // Registered after b but due before it: the due time decides the order.
  auto a = clock.AfterFunc(1s, [&] {
    order.push_back("a");
    // Falls due within the same Advance.
    chained = clock.AfterFunc(500ms, [&] { order.push_back("a+500ms"); });
  });
  auto c = clock.AfterFunc(3s, [&] { order.push_back("c"); });
  EXPECT_TRUE(c->Stop());

  clock.Advance(999ms);
  EXPECT_TRUE(order.empty());
  // The calls run at 1s, 1.5s and 2s. The chained one counts from a's due time; counted from the
  // end of the step, 5999ms, it would still be pending.
  clock.Advance(5s);
  EXPECT_EQ(order, (std::vector<std::string>{"a", "a+500ms", "b"}));
  EXPECT_EQ(clock.Now(), start + 5999ms);
  EXPECT_EQ(clock.Pending(), 0u);
}

}  // namespace
}  // namespace quillmark
