#include "app/autostart.h"

#include "platform/atomic_file.h"
#include "platform/env.h"
#include "platform/fs.h"

namespace quillmark::app {

namespace {

Result<std::string> EntryPath() {
  auto config = platform::ConfigDir();
  if (!config) return std::unexpected(config.error());
  return platform::JoinPath(platform::JoinPath(*config, "autostart"), "quillmark.desktop");
}

// One argument of Exec: inside double quotes '"', '`', '$' and '\' take a backslash, and
// the value as a whole escapes '\' once more; '%' is doubled as field codes use it.
std::string QuoteExecArgument(std::string_view arg) {
  std::string out = "\"";
  for (char c : arg) {
    switch (c) {
      case '"':
      case '`':
      case '$':
        out += "\\\\";
        out += c;
        break;
      case '\\':
        out += "\\\\\\\\";
        break;
      case '%':
        out += "%%";
        break;
      case '\n':
      case '\r':
        out += ' ';  // a line break would end the entry's line
        break;
      default:
        out += c;
    }
  }
  return out + "\"";
}

}  // namespace

std::string AutostartEntry(std::string_view executable) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Quillmark\n"
         "Comment=Email notifications for coding agents\n"
         "Exec=" +
         QuoteExecArgument(executable) +
         " --background\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

Status SetAutostart(const std::string& executable, bool on) {
  auto path = EntryPath();
  if (!path) return std::unexpected(path.error());
  if (on) {
    if (auto s = platform::MakeDirs(platform::DirName(*path), 0700); !s) return s;
    return WriteFileAtomic(*path, AutostartEntry(executable), 0600);
  }
  if (auto s = platform::Remove(*path); !s && platform::StatPath(*path)) return s;
  return Ok();
}

}  // namespace quillmark::app
