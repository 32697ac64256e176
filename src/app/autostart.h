// Starting Quillmark when the user logs in: an XDG autostart entry,
// <configuration folder>/autostart/quillmark.desktop; on Windows the value "Quillmark"
// under HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Run
// (autostart_windows.cc).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace quillmark::app {

// The entry's text: it runs the executable, quoted, with --background.
std::string AutostartEntry(std::string_view executable);

// On: writes the entry (atomically); off: removes it, a missing entry counting as removed.
[[nodiscard]] Status SetAutostart(const std::string& executable, bool on);

}  // namespace quillmark::app
