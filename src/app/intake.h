// The hook intake: every hook the endpoint takes (and every one a relay spooled while no
// instance ran) goes through the normaliser into at most one event in the outbox. Stop
// hooks that come without the reply are held back until the transcript shows it; DeepSeek
// Harness messages go through the Harness tracker first. What differs between agents
// here comes from capture/agent_traits.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/settings_store.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/rfc3339.h"
#include "capture/deepseek_tracker.h"
#include "capture/normalizer.h"
#include "delivery/client.h"
#include "outbox/outbox.h"

namespace quillmark::app {

// Stop hooks of an agent with the transcript fallback that come without the reply wait
// for the transcript.
bool ShouldDelayTranscriptFallback(std::string_view agent, std::string_view payload);

// The newest Codex transcript of a session under the configured homes, CODEX_HOME
// (else ~/.codex) and LOCALAPPDATA/OpenAI/Codex; empty when none.
std::string NewestSessionRollout(const std::vector<std::string>& codex_homes,
                                 std::string_view session);

// The payload with "transcript_path" set, members in key order.
Result<std::string> WithTranscriptPath(std::string_view payload, const std::string& path);

// Thread-safe. Locks: mu_ (the last hooks) and tasks_mu_ (held-back hooks, timers), each
// held only to copy or set fields or to arm a timer, never together and never across the
// disk, the outbox or a callback. Handle takes the settings store's read lock only, never
// its save lock, so a hook never waits for a settings save.
class Intake {
 public:
  // What the intake reads and tells; all must outlive it.
  struct Parts {
    std::shared_ptr<Clock> clock;  // only the Harness tracker keeps a reference
    settings::Store* settings = nullptr;
    outbox::Queue* queue = nullptr;
    // The service client; none without a service address. Events are queued only while
    // it is signed in.
    std::function<std::shared_ptr<delivery::Client>()> client;
    // Each payload of an agent whose relay stamps the runtime it came from.
    std::function<void(std::string_view payload)> origin;
    // Failures no caller waits for (spooled and held-back hooks, the outbox refusing).
    std::function<void(const Error&)> failed;
    // The outbox takes events again after refusing one: its refusal, if still shown, goes.
    std::function<void(const std::string& message)> recovered;
  };
  explicit Intake(Parts parts);
  ~Intake();
  Intake(const Intake&) = delete;
  Intake& operator=(const Intake&) = delete;

  // One hook as the relay posted it, with the identity the relay gave it (empty from
  // relays that give none). Answers at once, also for a hook it holds back; an error
  // means the payload is refused (or the outbox refused its event). A hook whose
  // identity was taken before is a success that changes nothing.
  Status Handle(const std::string& agent, const std::string& payload,
                const std::string& hook_id = {});

  // Takes up again the hooks held back when the last instance stopped or died: each
  // waits for its transcript as before, and one that has waited long enough is captured
  // at once with what the transcript holds.
  void TakeHeld();

  // Takes the hooks relays kept in run_dir while no instance ran, oldest first, now and
  // once more a little later; and again a little after each hook refused for now (a
  // full disk), which its relay then kept, until a pass leaves nothing behind.
  void TakeSpool(const std::string& run_dir);

  // When the agent's last hook since connecting came, and its event name.
  struct LastHook {
    Time at;
    std::string name;
  };
  std::map<std::string, LastHook> LastHooks();
  std::optional<Time> LastSeen(const std::string& agent);
  // The agent was connected or disconnected: its last hook and pending state go.
  void Forget(const std::string& agent);

  // Whether prompts and replies are kept with their secrets hidden, and the markers'
  // language; for hooks taken from now on.
  void SetSecretsHidden(bool hidden, capture::MarkerLanguage language) {
    normalizer_.SetSecretsHidden(hidden, language);
  }

  // No timers from now on: held-back hooks wait on disk for the next start, and Harness
  // messages have no effect.
  void Stop();
  // Stop, then ends the Harness tracker, waiting for a payload it is emitting. Nothing
  // may call Handle afterwards; the owner calls it before the clock goes.
  void Close();

 private:
  // release: the key of the held hook this is, let go with its event.
  Status Normalized(const std::string& agent, const std::string& payload, bool allow_delay,
                    const std::string& hook_id, const std::string& release = {});
  void Seen(const std::string& agent, std::string name);
  void TakeSpoolNow();
  // Events the outbox refused for now, by agent and payload digest (key is set when the
  // digest was computed).
  static std::string RefusedKey(const std::string& agent, const std::string& payload);
  std::optional<protocol::Event> TakeRefused(const std::string& agent, const std::string& payload,
                                             std::string& key);
  void KeepRefused(const std::string& key, const protocol::Event& event);
  // The next spool pass in a little while, unless one is due already.
  void ArmSpool();

  // Held-back stop hooks (transcript_fallback.cc).
  struct Capture;
  // On disk before the relay has its answer; an error: not held, the hook is refused.
  Status HoldBack(const std::string& agent, const std::string& payload, const std::string& hook_id);
  // Watches the transcript for a held hook that came at the given time.
  void Watch(const outbox::Held& held);
  // Hands a held hook on and lets it go unless it can only be taken later.
  void HandOn(const std::shared_ptr<Capture>& c);
  void Schedule(const std::shared_ptr<Capture>& c, std::chrono::nanoseconds after);
  void Attempt(const std::shared_ptr<Capture>& c);
  // The timer's entry: an attempt that throws hands the hook on as it came.
  void Edge(const std::shared_ptr<Capture>& c);

  void Failed(const Status& s) {
    if (!s && parts_.failed) parts_.failed(s.error());
  }

  Parts parts_;
  Clock& clock_;
  capture::Normalizer normalizer_;
  std::unique_ptr<capture::HarnessTracker> deepseek_;

  std::mutex mu_;
  std::map<std::string, LastHook> last_hook_;  // guarded by mu_
  // At most one spool's worth, oldest first in refused_order_.
  std::map<std::string, protocol::Event> refused_;  // guarded by mu_
  std::deque<std::string> refused_order_;           // guarded by mu_
  std::string refusal_;                             // guarded by mu_; the last one

  std::mutex tasks_mu_;
  bool stopped_ = false;                         // guarded by tasks_mu_
  std::set<std::shared_ptr<Capture>> captures_;  // guarded by tasks_mu_
  std::unique_ptr<Timer> spool_;                 // guarded by tasks_mu_
  std::string run_dir_;                          // guarded by tasks_mu_
  bool spool_armed_ = false;                     // guarded by tasks_mu_
  bool spool_again_ = false;                     // guarded by tasks_mu_
};

}  // namespace quillmark::app
