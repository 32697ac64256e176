// The delivery worker: drains the outbox into the service, a burst every few seconds,
// waits before the user first, with back-off after failures, a probe at least once a
// minute while every item waits, and stale events dropped unposted. At start it also
// pulls the account's preferences once.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "base/rfc3339.h"
#include "delivery/client.h"
#include "outbox/outbox.h"
#include "protocol/preferences.h"

namespace quillmark::delivery {

// Which failures are worth another attempt: the service's own verdicts on the request
// are final, except for sign-in (401) and rate limits (429).
bool ShouldRetry(const Failure& f);

// Thread-safe. Its one lock is held only to copy or set its fields or to arm a timer,
// never across a post or a call out; ticks run one at a time on the clock.
class Worker {
 public:
  // Who events go to at this moment.
  struct Account {
    std::string owner;  // empty when signed out
    std::shared_ptr<Client> client;
    bool privacy = false;  // post events without their texts
  };
  // What the worker reads and tells; all must outlive it.
  struct Parts {
    Clock* clock = nullptr;
    outbox::Queue* queue = nullptr;
    std::function<Account()> account;  // read at every tick
    // The instance's last error: set (empty clears it), and cleared only while it still
    // is the given text.
    std::function<void(std::string message)> error;
    std::function<void(const std::string& message)> clear_error;
    // Runs f with the instance's operations held off, so that preferences the user saves
    // meanwhile are not overwritten by the older answer.
    std::function<void(const std::function<void()>& f)> serialize;
    // Keeps the preferences the service answered.
    std::function<quillmark::Status(const protocol::Preferences&)> pulled;
    // The instance's language ("zh", "en", empty: none chosen); the pull hands it to the
    // service when the account's differs, so that its mails follow it. May be empty.
    std::function<std::string()> language;
  };
  explicit Worker(Parts parts) : parts_(std::move(parts)) {}
  // Stops; a tick that is running still finishes on the clock.
  ~Worker() { Stop(); }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // The first tick in 3 s, the preference pull at once.
  void Start();
  // No tick starts after this, and a running burst ends after its current post.
  void Stop();

  // The last post's failure; empty once one went through.
  std::string LastFailure();

 private:
  void Schedule();
  void Tick();
  void Pull();
  bool Stopped();

  Parts parts_;

  std::mutex mu_;
  bool stopped_ = false;         // guarded by mu_
  std::unique_ptr<Timer> tick_;  // guarded by mu_
  std::unique_ptr<Timer> pull_;  // guarded by mu_
  std::string last_failure_;     // guarded by mu_

  // Only the tick, one at a time, touches these.
  std::optional<Time> last_attempt_;  // when an event was last posted
  std::optional<Time> last_answer_;   // when the service last took or refused one for good
  bool failing_ = false;              // the last post is to be tried again
  std::string unwritten_error_;       // the queue's write error last shown
};

}  // namespace quillmark::delivery
