// Time and timers behind an interface, so that code which waits can be tested by moving
// a fake clock forward instead of sleeping (testing/fake_clock.h).
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "base/rfc3339.h"

namespace quillmark {

// One scheduled call. Destroying the handle stops the call as Stop does.
class Timer {
 public:
  virtual ~Timer() = default;

  // Cancels the call if it has not started yet; true when this call cancelled it. It never
  // waits for a call that is already running, so it may be called while holding a lock that
  // the callback takes: a callback that lost the race must check its own state.
  virtual bool Stop() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;

  virtual Time Now() = 0;

  // Calls f once when d has passed (at once for d <= 0), never on the caller's thread and
  // never while any lock of the clock is held.
  [[nodiscard]] virtual std::unique_ptr<Timer> AfterFunc(std::chrono::nanoseconds d,
                                                         std::function<void()> f) = 0;
};

// The real clock. A few worker threads, started with the first timers, wait for the
// earliest due time and run the due calls, so a slow call holds up only its own worker.
// A call that throws loses only itself. Destroying the clock cancels the calls that have
// not started and waits for those that are running (unless it is destroyed by one of
// them).
class SystemClock final : public Clock {
 public:
  SystemClock();
  ~SystemClock() override;
  SystemClock(const SystemClock&) = delete;
  SystemClock& operator=(const SystemClock&) = delete;

  Time Now() override;
  std::unique_ptr<Timer> AfterFunc(std::chrono::nanoseconds d, std::function<void()> f) override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quillmark
