// Starting Quillmark when the user logs in. With a desktop session, or where no systemd
// user manager answers: an XDG autostart entry, <configuration folder>/autostart/
// quillmark.desktop. On a machine nobody logs in to graphically (no display, a user
// manager at $XDG_RUNTIME_DIR/systemd/private): the user unit quillmark.service,
// <configuration folder>/systemd/user/quillmark.service, enabled through systemctl --user.
// On Windows the value "Quillmark" under
// HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Run (autostart_windows.cc).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace quillmark::app {

// The entry's text: it runs the executable, quoted, with --background.
std::string AutostartEntry(std::string_view executable);

// The user unit's text: it runs the executable, quoted, with --headless, and restarts it
// when it fails.
std::string AutostartUnit(std::string_view executable);

// Whether the user unit is the way here (see above); else the desktop entry is.
bool AutostartByUserUnit();

// On: writes the entry (atomically), or writes and enables the unit; off: removes the
// entry, or disables and removes the unit, a missing one counting as removed.
[[nodiscard]] Status SetAutostart(const std::string& executable, bool on);

}  // namespace quillmark::app
