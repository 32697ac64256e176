// The turn store: what the hooks of one agent turn have said about it, so that a turn
// ends (and is mailed) once and a wait can be placed in the turn the user is in.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/rfc3339.h"

namespace quillmark::capture {

// The store takes the first seven kinds; the two waits go to the attention tracker.
enum class EventKind {
  kTurnStarted,
  kUserInput,
  kAssistantProgress,
  kAssistantFinal,
  kTurnCompleted,
  kTurnFailed,
  kTurnInterrupted,
  kPermissionWait,
  kInputWait,
};

// "turn_started", "user_input", ..., "input_wait".
std::string_view EventKindName(EventKind kind);

enum class Confidence { kNone, kHigh, kMedium };

// "", "high", "medium".
std::string_view ConfidenceName(Confidence confidence);

inline constexpr int kCanonicalEventVersion = 2;

// One hook in the form the normaliser hands to the turn store and the attention tracker.
struct CanonicalEvent {
  int version = kCanonicalEventVersion;
  std::string agent;
  std::string origin;  // Codex edition that ran the relay, else empty
  EventKind kind = EventKind::kTurnStarted;
  std::string session_id;
  std::string turn_id;     // the agent's own, or empty
  std::string hook_id;     // the relay's identity of the hook, or empty
  std::string request_id;  // permission or input request, or empty
  std::string project;
  std::optional<Time> timestamp;  // unset means the current time
  std::string text;               // content kinds only; empty in privacy mode
  std::string tool;
  Confidence confidence = Confidence::kNone;
  bool confirmed = false;       // the agent confirms the wait, not merely announces it
  bool starts_turn = false;     // this user input opens a new turn
  bool reuse_finished = false;  // a terminal event may land on the session's finished last turn

  // The timestamp, or the current time when it is unset (the zero time counts as unset).
  Time TimeOrNow() const;
};

enum class TurnStatus { kNone, kRunning, kCompleted, kFailed, kInterrupted };

// "", "running", "completed", "failed", "interrupted".
std::string_view TurnStatusName(TurnStatus status);

inline constexpr std::string_view kSourceOfficialHook = "official_hook";
inline constexpr std::string_view kSourceOfficialEvent = "official_event";

// Where each stored text came from; empty while that text is not stored.
struct ContentSources {
  std::string user;
  std::string progress;
  std::string final;

  bool operator==(const ContentSources&) const = default;
};

// Compact JSON with the keys "user", "progress", "final", each left out when empty.
std::string EncodeContentSources(const ContentSources& sources);

// A copy of one turn. An empty snapshot (status kNone, revision 0) means no turn.
struct TurnSnapshot {
  std::string agent;
  std::string session_id;
  std::string turn_id;  // the agent's or a synthetic "prompt_..." one
  std::string origin;   // last non-empty origin seen
  std::string project;  // last non-empty project seen
  std::string user_text;
  std::string assistant_progress;
  std::string final_assistant_text;
  std::optional<Time> started_at;  // unset until a turn-opening input is seen
  std::optional<Time> finished_at;
  TurnStatus status = TurnStatus::kNone;
  bool input_complete = false;      // user_text is non-empty
  bool progress_available = false;  // assistant_progress is non-empty
  bool output_complete = false;     // final_assistant_text is non-empty
  bool has_user_input = false;      // a user input reached the running turn, text or not
  bool has_progress = false;
  bool has_final_output = false;
  ContentSources content_source;
  uint64_t revision = 0;  // 1 at creation, +1 per stored text change and for the end

  // agent/session/turn@revision, as in codex/s1/t1@3.
  std::string String() const;

  bool operator==(const TurnSnapshot&) const = default;
};

// "prompt_" + the time in UTC as 20260102T030405.120000000Z.
std::string SyntheticTurnID(Time timestamp);
// "prompt_" + the hook id: the turn a hook opens has the same id whenever it arrives.
std::string SyntheticTurnID(std::string_view hook_id);

inline constexpr size_t kMaxTurns = 4096;
inline constexpr std::chrono::hours kTurnLifetime{24};
inline constexpr std::chrono::minutes kActiveTurnWindow{30};

class TurnStore {
 public:
  struct ApplyResult {
    TurnSnapshot turn;     // the turn after the change, the refusing turn, or empty
    bool applied = false;  // the event reached a running turn
  };
  struct ResolveResult {
    TurnSnapshot turn;
    bool found = false;  // the turn is the session's one active (running) turn
  };

  TurnStore() = default;
  TurnStore(const TurnStore&) = delete;
  TurnStore& operator=(const TurnStore&) = delete;

  // Kinds other than the seven turn kinds are refused with an empty snapshot.
  ApplyResult Apply(const CanonicalEvent& event);

  // Told, outside the store's lock, of each turn whose prompt or start changed or that
  // ended, as it is then: what a restart needs to take the running turns up again. Set
  // before the store is used.
  void SetListener(std::function<void(const TurnSnapshot&)> listener) {
    listener_ = std::move(listener);
  }
  // A running turn from before a restart, as the listener was told of it; a turn the
  // store already has is left as it is.
  void Restore(const TurnSnapshot& turn);

  // With a turn id: that turn, found when it is running. Without: the session's only
  // running turn started at most 30 minutes before now (or with no start); none
  // when the session is ambiguous.
  ResolveResult ResolveActive(std::string_view agent, std::string_view session,
                              std::string_view turn_id, Time now);

  void CloseSession(std::string_view agent, std::string_view session);

  size_t Size() const;

 private:
  struct Entry {
    TurnSnapshot turn;
    Time created;
  };

  ApplyResult apply(const CanonicalEvent& event, bool& changed);  // needs mu_
  void cleanup(Time now);
  Entry* resolve(const CanonicalEvent& event, Time ts, bool allow_create);
  Entry* newTurn(const CanonicalEvent& event, const std::string& turn_id, Time ts);
  void evictOne();
  void removeTurn(std::unordered_map<std::string, Entry>::iterator it);

  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> turns_;         // turn key -> turn
  std::unordered_map<std::string, std::string> latest_;  // session key -> latest turn key
  // Turn keys by creation time, so that expiry and eviction need not walk every turn.
  std::set<std::pair<Time, std::string>> by_created_;
  std::function<void(const TurnSnapshot&)> listener_;
};

}  // namespace quillmark::capture
