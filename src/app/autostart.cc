#include "app/autostart.h"

#include "platform/atomic_file.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/net.h"
#include "platform/process.h"

namespace quillmark::app {

namespace {

using namespace std::chrono_literals;

constexpr const char* kUnit = "quillmark.service";

Result<std::string> EntryPath() {
  auto config = platform::ConfigDir();
  if (!config) return std::unexpected(config.error());
  return platform::JoinPath(platform::JoinPath(*config, "autostart"), "quillmark.desktop");
}

Result<std::string> UnitPath() {
  auto config = platform::ConfigDir();
  if (!config) return std::unexpected(config.error());
  return platform::JoinPath(platform::JoinPath(*config, "systemd/user"), kUnit);
}

// ExecStart's program, in double quotes with '%' (a specifier) doubled. systemd takes no
// '"' or '\\' in a program's name at all (see SetUserUnit), nor expands '$' in it.
std::string QuoteUnitProgram(std::string_view path) {
  std::string out = "\"";
  for (char c : path) {
    out += c;
    if (c == '%') out += c;
  }
  return out + "\"";
}

// systemctl --user with the arguments; a failure carries what it said.
Status Systemctl(std::vector<std::string> args) {
  auto systemctl = platform::LookPath("systemctl");
  if (!systemctl) return Fail("systemctl not found");
  args.insert(args.begin(), {*systemctl, "--user"});
  auto r = platform::RunProcess({.argv = args, .timeout = 30s});
  if (!r) return std::unexpected(r.error());
  if (r->exit_code != 0) {
    std::string said = r->err.empty() ? r->out : r->err;
    while (!said.empty() && (said.back() == '\n' || said.back() == ' ')) said.pop_back();
    return Fail("systemctl --user " + args[2] + ": " +
                (said.empty() ? "exit status " + std::to_string(r->exit_code) : said));
  }
  return Ok();
}

Status SetUserUnit(const std::string& executable, bool on) {
  auto path = UnitPath();
  if (!path) return std::unexpected(path.error());
  if (on) {
    if (executable.find_first_of("\"\\\n\r") != std::string::npos) {
      return Fail(
          "systemd cannot start a program whose path holds a quote, backslash or "
          "line break: " +
          executable);
    }
    if (auto s = platform::MakeDirs(platform::DirName(*path), 0700); !s) return s;
    if (auto s = WriteFileAtomic(*path, AutostartUnit(executable), 0600); !s) return s;
    Status st = Systemctl({"daemon-reload"});
    if (st) st = Systemctl({"enable", kUnit});
    // A unit left behind unenabled would only confuse the next look at the folder.
    if (!st) (void)platform::Remove(*path);
    return st;
  }
  auto st = platform::StatPath(*path);
  if (!st) return std::unexpected(st.error());
  // The package's own unit may be enabled without a file of ours.
  if (auto s = Systemctl({"disable", kUnit}); !s && st->exists) return s;
  if (!st->exists) return Ok();
  if (auto s = platform::Remove(*path); !s) return s;
  return Systemctl({"daemon-reload"});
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

std::string AutostartUnit(std::string_view executable) {
  return "[Unit]\n"
         "Description=Quillmark: mails you when a coding agent finishes, fails or waits\n"
         "\n"
         "[Service]\n"
         "ExecStart=" +
         QuoteUnitProgram(executable) +
         " --headless\n"
         "Restart=on-failure\n"
         "RestartSec=5\n"
         "\n"
         "[Install]\n"
         "WantedBy=default.target\n";
}

bool AutostartByUserUnit() {
  if (platform::Getenv("DISPLAY") || platform::Getenv("WAYLAND_DISPLAY")) return false;
  auto runtime = platform::Getenv("XDG_RUNTIME_DIR");
  if (!runtime) return false;
  auto manager = platform::ConnectUnix(platform::JoinPath(*runtime, "systemd/private"),
                                       std::chrono::steady_clock::now() + 1s);
  return manager.has_value();
}

Status SetAutostart(const std::string& executable, bool on) {
  const bool unit = AutostartByUserUnit();
  if (unit && on) return SetUserUnit(executable, true);
  auto path = EntryPath();
  if (!path) return std::unexpected(path.error());
  if (on) {
    if (auto s = platform::MakeDirs(platform::DirName(*path), 0700); !s) return s;
    return WriteFileAtomic(*path, AutostartEntry(executable), 0600);
  }
  // Off takes out both: the switch may have been turned on in a desktop session.
  if (auto s = platform::Remove(*path); !s && platform::StatPath(*path)) return s;
  if (unit) return SetUserUnit(executable, false);
  return Ok();
}

}  // namespace quillmark::app
