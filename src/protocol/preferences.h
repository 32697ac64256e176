// What the user chose to be mailed, as the notification service keeps it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace quillmark::protocol {

// The longest min_duration the service takes, in seconds.
inline constexpr int64_t kMaxMinDuration = 24 * 3600;

// Shared with the notification service, which sends and accepts the same object.
struct Preferences {
  bool completed = true;
  bool failed = true;
  bool needs_input = true;
  bool permission = true;      // "permission_required"
  int64_t min_duration = 180;  // "min_duration_seconds"; 0 filters nothing
  bool privacy = false;        // "privacy_mode"
  bool paused = false;
  // The language the account's mails are written in, "zh" or "en"; empty when the client
  // said none (the service then writes Chinese, as for clients that predate the member).
  // Left out of the JSON when empty.
  std::string language;

  bool operator==(const Preferences&) const = default;

  // Every flag false and 0 seconds: what an answer without preferences decodes to.
  static Preferences Zero() { return {false, false, false, false, 0, false, false, {}}; }
};

// Compact, members in their fixed order: the body the service accepts.
std::string EncodePreferences(const Preferences& p);
void AppendPreferences(std::string& out, const Preferences& p);

// Members present in the object overwrite p; null leaves a member alone; a member of the
// wrong type fails, and so does a language other than "zh" or "en".
[[nodiscard]] Status DecodePreferences(const nlohmann::json& object, Preferences& p);

}  // namespace quillmark::protocol
