// DeepSeek Harness runs no hook commands; our Harness plugin posts "quillmark-dsh-v1"
// messages instead. The tracker turns them into the hook payloads the other agents send
// ("UserPromptSubmit", "Stop", "StopFailure", "Notification"). A finished turn is reported
// only once the agent goes idle, and a request for the user's attention only when it is
// still open after the delay, so approvals answered at once are never mailed.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace quillmark::capture {

inline constexpr std::string_view kHarnessProtocol = "quillmark-dsh-v1";
inline constexpr std::chrono::seconds kHarnessAttentionDelay{2};
inline constexpr size_t kHarnessMaxPending = 4096;

// Receives one synthetic hook payload from an attention timer. Called with no lock of the
// tracker held, so it may call the tracker again.
using HarnessEmitFunc = std::function<void(std::string payload)>;

class HarnessTracker {
 public:
  // Attention timers run on clock; without one the tracker keeps a SystemClock of its own.
  HarnessTracker(std::chrono::nanoseconds delay, HarnessEmitFunc emit,
                 std::shared_ptr<Clock> clock = nullptr);
  // Closes the tracker and waits for a payload being emitted: nothing of it runs afterwards.
  ~HarnessTracker();
  HarnessTracker(const HarnessTracker&) = delete;
  HarnessTracker& operator=(const HarnessTracker&) = delete;

  // Handles one message; returns the synthetic hook payloads to normalise, in order.
  // A failure leaves the tracker as it was.
  Result<std::vector<std::string>> Handle(std::string_view message);

  // Forgets every pending request and completion candidate, unless closed.
  void Reset();

  // From now on messages have no effect and timers do nothing. Does not wait for a
  // payload already being emitted (the emitter may be waiting on the caller's locks).
  void Close();

  struct Core;

 private:
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<Core> core_;
};

}  // namespace quillmark::capture
