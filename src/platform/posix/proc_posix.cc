#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "platform/posix/errno_error.h"
#include "platform/proc.h"

namespace quillmark::platform {

int CurrentProcessID() { return static_cast<int>(::getpid()); }

Result<int> ParentProcessID(int pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(ErrnoError("open", path));
  char buf[1024];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  const int err = errno;
  ::close(fd);
  if (n < 0) return std::unexpected(ErrnoError("read", path, err));
  // "pid (comm) state ppid ...": comm may hold blanks and parentheses, so the fields
  // start after the last ')'.
  const std::string_view text(buf, static_cast<size_t>(n));
  const void* last = ::memrchr(buf, ')', static_cast<size_t>(n));
  const size_t close = last ? static_cast<const char*>(last) - buf : std::string_view::npos;
  if (close == std::string_view::npos || close + 4 > text.size()) {
    return Fail("parse " + path + ": unexpected format");
  }
  size_t i = close + 2;  // ") " then the state letter
  while (i < text.size() && text[i] != ' ') ++i;
  ++i;
  long ppid = 0;
  bool digits = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    ppid = ppid * 10 + (text[i] - '0');
    digits = true;
    if (ppid > 0x7fffffff) break;
  }
  if (!digits || ppid > 0x7fffffff) return Fail("parse " + path + ": unexpected format");
  return static_cast<int>(ppid);
}

Result<std::string> ProcessImagePath(int pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/exe";
  char buf[4096];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  if (n < 0) return std::unexpected(ErrnoError("readlink", path));
  if (static_cast<size_t>(n) == sizeof buf) return Fail("readlink " + path + ": path too long");
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace quillmark::platform
