// Start at login on Windows: the value "Quillmark" under the user's Run key.
#include "app/autostart.h"

#include "platform/windows/registry.h"

namespace quillmark::app {

// The Run value's text: the executable in double quotes, which a Windows path cannot
// hold, then --background.
std::string AutostartEntry(std::string_view executable) {
  return "\"" + std::string(executable) + "\" --background";
}

Status SetAutostart(const std::string& executable, bool on) {
  if (on)
    return platform::WriteUserString(platform::kRunKey, "Quillmark", AutostartEntry(executable));
  return platform::DeleteUserValue(platform::kRunKey, "Quillmark");
}

}  // namespace quillmark::app
