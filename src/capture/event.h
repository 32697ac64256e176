// The task event: what the outbox keeps and what the notification service receives.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/rfc3339.h"

namespace quillmark::capture {

inline constexpr std::string_view kCompleted = "completed";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kNeedsInput = "needs_input";
inline constexpr std::string_view kPermissionRequired = "permission_required";

inline constexpr std::string_view kUntitledProject = "Untitled project";

struct Event {
  std::string event_id;  // "evt_" + 32 hex for completions, the attention group id for waits
  std::string type;      // one of the four types above
  std::string agent;
  std::string project;
  std::string session_id;
  std::string task_id;
  std::optional<Time> started_at;  // null when the turn's start is unknown
  Time finished_at = kZeroTime;
  std::optional<int64_t> duration_seconds;  // null when the start is unknown
  std::string summary;
  std::string input;
  std::string output;
  bool content_complete = false;  // left out of the JSON when false

  bool operator==(const Event&) const = default;
};

// Compact JSON, keys in the fixed order, times in UTC.
std::string EncodeEvent(const Event& e);
void AppendEvent(std::string& out, const Event& e);

// Member names match without regard to case; a member of the wrong type fails.
Result<Event> DecodeEvent(const nlohmann::json& object);

}  // namespace quillmark::capture
