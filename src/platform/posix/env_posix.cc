/*
 * Answers questions about the process's surroundings from environment variables, system calls and
 * /proc. ConfigDir builds on HomeDir, which turns from HOME to the line of /etc/passwd whose uid
 * equals UserID. Getenv treats an empty variable like an unset one, and both of these rely on
 * that.
 */
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

#include "platform/env.h"
#include "platform/fs.h"
#include "platform/posix/errno_error.h"

namespace quillmark::platform {

std::optional<std::string> Getenv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// The offset in force at t itself, so daylight saving counts: 19800 seconds east of UTC give 330.
// A failed conversion gives 0, the same as UTC.
int LocalOffsetMinutes(std::chrono::system_clock::time_point t) {
  const time_t secs = std::chrono::system_clock::to_time_t(t);
  // localtime_r reads the zone only once; a changed TZ or zone file counts from now on.
  tzset();
  struct tm local;
  if (localtime_r(&secs, &local) == nullptr) return 0;
  return static_cast<int>(local.tm_gmtoff / 60);
}

Result<std::string> HomeDir() {
  if (auto h = Getenv("HOME")) return *h;
  // The relay is linked statically, where the user database is best read directly.
  auto passwd = ReadFile("/etc/passwd", 16 << 20);
  if (passwd) {
    const std::string uid = UserID();
    std::string_view rest = *passwd;
    while (!rest.empty()) {
      auto nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      // name:password:uid:gid:gecos:home:shell
      std::string_view fields[7];
      size_t n = 0;
      for (size_t start = 0; n < 7;) {
        auto colon = line.find(':', start);
        fields[n++] = line.substr(start, colon == std::string_view::npos ? line.npos : colon - start);
        if (colon == std::string_view::npos) break;
        start = colon + 1;
      }
      // The home is the sixth field, so a line that lacks the shell still counts, while one with
      // an empty home is passed over.
      if (n >= 6 && fields[2] == uid && !fields[5].empty()) return std::string(fields[5]);
    }
  }
  return Fail("home directory not found");
}

Result<std::string> ConfigDir() {
  if (auto x = Getenv("XDG_CONFIG_HOME")) {
    // Getenv never yields an empty string, so there is a first character to look at.
    if ((*x)[0] != '/') return Fail("XDG_CONFIG_HOME must be an absolute path");
    return *x;
  }
  auto home = HomeDir();
  if (!home) return std::unexpected(home.error());
  return *home + "/.config";
}

std::string UserID() { return std::to_string(getuid()); }

Result<std::string> ExecutablePath() {
  std::string buf(4096, '\0');
  // readlink writes no terminating zero and returns the length, hence the resize below.
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return std::unexpected(ErrnoError("readlink", "/proc/self/exe"));
  buf.resize(static_cast<size_t>(n));
  return buf;
}

Result<std::string> InstallDirectory() { return std::string(); }

const char* const kOSName = "linux";

std::string HostName() {
  // One byte is kept back from gethostname, so the name ends in a zero even if it was cut.
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

std::vector<std::string> Environment() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

}  // namespace quillmark::platform
