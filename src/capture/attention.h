// The attention tracker: gathers every announcement of one wait for the user into a
// group that notifies once, on its first confirmed high-confidence announcement.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "base/rfc3339.h"
#include "capture/turn_store.h"

namespace quillmark::capture {

inline constexpr std::string_view kAttentionNotified = "notified";
inline constexpr std::string_view kContextSourceTurnStore = "turn_store";
inline constexpr std::chrono::seconds kAttentionBucket{30};
inline constexpr std::chrono::minutes kAttentionGroupLifetime{30};

// What an offer joined, with the turn's context for the mail.
struct AttentionSnapshot {
  std::string agent;
  std::string session_id;
  std::string turn_id;     // the turn used for grouping; empty for a time-bucket group
  std::string request_id;  // the event's own, or empty
  std::string kind;        // "permission" or "input"
  std::string tool;
  Time raised_at = kZeroTime;  // the wait's time, UTC
  std::string state;           // "notified" when this offer notifies, else empty
  Confidence confidence = Confidence::kNone;
  std::string user_text;
  std::string assistant_progress;
  uint64_t context_revision = 0;
  std::string context_source;  // "turn_store" when the turn snapshot is a real turn
  bool context_complete = false;
  std::string attention_group_id;

  bool operator==(const AttentionSnapshot&) const = default;
};

// agent NUL session NUL (turn id, or "legacy_" + 30-second bucket) NUL ("input"|"permission").
std::string AttentionGroupKey(std::string_view agent, std::string_view session,
                              std::string_view turn_id, EventKind kind, Time at);

// "attn_" + the first 12 bytes of the key's SHA-256 in lowercase hex.
std::string AttentionGroupID(std::string_view group_key);

class AttentionTracker {
 public:
  struct OfferResult {
    AttentionSnapshot snapshot;
    bool notify = false;  // this offer is the one that notifies for its group
  };

  AttentionTracker() = default;
  AttentionTracker(const AttentionTracker&) = delete;
  AttentionTracker& operator=(const AttentionTracker&) = delete;

  // event: a "permission_wait" or "input_wait"; turn: the active turn, or an empty snapshot.
  OfferResult Offer(const CanonicalEvent& event, const TurnSnapshot& turn);

  // The request was answered: it leaves its group, which goes when it is left empty
  // without having notified.
  void Resolve(std::string_view agent, std::string_view session, std::string_view request_id);

  void CloseTurn(std::string_view agent, std::string_view session, std::string_view turn_id);
  void CloseSession(std::string_view agent, std::string_view session);

  size_t GroupCount() const;

 private:
  struct Group {
    Time first_at;
    std::optional<Time> sent_at;
    std::unordered_set<std::string> ids;
  };

  void closePrefix(const std::string& prefix);

  mutable std::mutex mu_;
  std::unordered_map<std::string, Group> groups_;          // group key -> group
  std::unordered_map<std::string, std::string> requests_;  // request key -> group key
};

}  // namespace quillmark::capture
