// The data directory and settings.json: what the user chose, the device identity and
// the signed-in account.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "platform/damaged_file.h"
#include "protocol/preferences.h"

namespace quillmark::settings {

inline constexpr std::string_view kSettingsFile = "settings.json";

struct Config {
  std::vector<std::string> codex_homes;  // left out of the file when empty
  std::string api_url;
  std::string device_uid;  // 32 lowercase hex digits once loaded
  std::string owner_id;    // empty when signed out
  protocol::Preferences preferences;
  bool autostart = false;
  // Recognisable secrets in prompts and replies are replaced before they are kept; left
  // out of the file while on.
  bool hide_secrets = true;
  std::string close_behavior = "ask";   // "ask", "tray" or "quit"
  std::string theme = "dark";           // "dark" or "light"
  // "zh" or "en" once chosen in the page, for every browser and window alike; empty
  // (and left out of the file) until then.
  std::string language;
  std::map<std::string, bool> enabled;  // agent id → connected

  bool operator==(const Config&) const = default;
};

// <configuration folder>/Quillmark, created (0700) with any missing parents.
Result<std::string> Directory();

// Defaults, overwritten by settings.json where it has a member, then normalised; a new
// device identity when none is stored. Never writes. On an error, config still holds
// what was built so far.
[[nodiscard]] Status Load(const std::string& dir, Config& config);

// A settings.json that did not decode whole: moved aside, and whether the device
// identity was still read from it.
struct Recovery {
  DamagedFile file;
  bool device_uid_kept = false;
};

// Load for the start of the application, which a damaged file must not stop: a
// settings.json that does not decode (not JSON, cut short, a member of the wrong type,
// too large) is moved aside and config keeps every member that can still be read from
// it, the device identity above all; the result then says what happened. Other read
// errors and a failing random source fail as in Load.
Result<std::optional<Recovery>> LoadRecovering(const std::string& dir, Config& config);

// The notice for the user.
std::string RecoveryNotice(const Recovery& r);

// Writes the whole of settings.json (two-space indentation, 0600) atomically; nothing
// when the file holds these bytes already.
[[nodiscard]] Status Save(const std::string& dir, const Config& config);

// 16 random bytes as 32 lowercase hex digits.
Result<std::string> NewDeviceUID();

// The settings file's text.
std::string EncodeConfig(const Config& config);

}  // namespace quillmark::settings
