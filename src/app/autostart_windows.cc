// Start at login on Windows: the value "Quillmark" under the user's Run key.
#include "app/autostart.h"

#include "platform/fs.h"
#include "platform/windows/registry.h"

namespace quillmark::app {

// The Run value's text: the desktop instance beside the entry executable, in double quotes
// (which a Windows path cannot hold), then --background. Not the entry itself: it is a
// console program for the agents' hooks, and its console would stay open all session.
std::string AutostartEntry(std::string_view executable) {
  const std::string desktop =
      platform::JoinPath(platform::DirName(std::string(executable)), "quillmark-desktop.exe");
  return "\"" + desktop + "\" --background";
}

Status SetAutostart(const std::string& executable, bool on) {
  if (on)
    return platform::WriteUserString(platform::kRunKey, "Quillmark", AutostartEntry(executable));
  return platform::DeleteUserValue(platform::kRunKey, "Quillmark");
}

}  // namespace quillmark::app
