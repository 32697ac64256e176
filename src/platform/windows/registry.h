// Values under HKEY_CURRENT_USER, for the few places Windows keeps settings there (start
// at login, the installer's record). Windows builds only.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"

namespace quillmark::platform {

// A string value; nothing when the key or the value is missing.
Result<std::optional<std::string>> ReadUserString(const std::string& key, const std::string& name);
// Creates the key when missing.
[[nodiscard]] Status WriteUserString(const std::string& key, const std::string& name,
                                     const std::string& value);
// A missing key or value is a success.
[[nodiscard]] Status DeleteUserValue(const std::string& key, const std::string& name);

inline constexpr char kRunKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";

}  // namespace quillmark::platform
