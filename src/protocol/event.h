// The task event: what the outbox keeps and what the notification service receives.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/rfc3339.h"

namespace quillmark::protocol {

inline constexpr std::string_view kCompleted = "completed";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kNeedsInput = "needs_input";
inline constexpr std::string_view kPermissionRequired = "permission_required";

inline constexpr std::string_view kUntitledProject = "Untitled project";

// A wait for the user, or the end of a turn.
constexpr bool IsWait(std::string_view type) {
  return type == kNeedsInput || type == kPermissionRequired;
}
constexpr bool IsTerminal(std::string_view type) { return type == kCompleted || type == kFailed; }

// What the service accepts, in bytes. The instance keeps 1,500 characters of each text;
// kMaxTextBytes leaves room for any script.
inline constexpr size_t kMaxIDBytes = 200;          // event_id, agent
inline constexpr size_t kMaxNameBytes = 1024;       // project, session_id, task_id
inline constexpr size_t kMaxTextBytes = 64 * 1024;  // summary, input, output
// What each side keeps of a text, in code points: the instance cuts there, the service too.
inline constexpr size_t kMaxTextRunes = 1500;
inline constexpr size_t kMaxPathBytes = 4096;       // project_path
inline constexpr int kMaxOffsetMinutes = 18 * 60;   // utc_offset_minutes, either way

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
  // Where and when, for the reader of the mail; each left out of the JSON when unknown.
  std::string project_path;  // the working folder, the home folder as "~"
  std::optional<int> utc_offset_minutes;  // the device's zone at finished_at

  bool operator==(const Event&) const = default;
};

// Compact JSON, keys in the fixed order, times in UTC.
std::string EncodeEvent(const Event& e);
void AppendEvent(std::string& out, const Event& e);

// Member names match without regard to case; a member of the wrong type fails.
Result<Event> DecodeEvent(const nlohmann::json& object);

// The first member the service refuses, by name: an event id that is empty, too long or
// holds a space or control byte, an unknown type, an empty agent, no finished_at, a
// negative duration, or a member over its limit. Nothing when the event is acceptable.
std::optional<std::string_view> InvalidMember(const Event& e);

}  // namespace quillmark::protocol
