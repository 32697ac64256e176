#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/env.h"
#include "platform/posix/errno_error.h"

namespace quillmark::platform {

std::optional<std::string> Getenv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

Result<std::string> HomeDir() {
  if (auto h = Getenv("HOME")) return *h;
  std::vector<char> buf(16384);
  struct passwd pw, *res = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res != nullptr &&
      res->pw_dir != nullptr && *res->pw_dir != '\0') {
    return std::string(res->pw_dir);
  }
  return Fail("home directory not found");
}

Result<std::string> ConfigDir() {
  if (auto x = Getenv("XDG_CONFIG_HOME")) {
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
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return std::unexpected(ErrnoError("readlink", "/proc/self/exe"));
  buf.resize(static_cast<size_t>(n));
  return buf;
}

}  // namespace quillmark::platform
