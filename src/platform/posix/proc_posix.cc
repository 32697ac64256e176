/*
 * Looks up a process's parent and program file through /proc and waits for a process to end, none
 * of which needs it to be a child of ours. The answers from /proc describe the moment of the call,
 * since a pid can end and be reused afterwards. WaitForProcessEnd opens a pidfd first and does its
 * waiting on that handle, with a deadline fixed at the start.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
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
  // Kept before close, which may change errno.
  const int err = errno;
  ::close(fd);
  if (n < 0) return std::unexpected(ErrnoError("read", path, err));
  // "pid (comm) state ppid ...": comm may hold blanks and parentheses, so the fields
  // start after the last ')'.
  const std::string_view text(buf, static_cast<size_t>(n));
  const void* last = ::memrchr(buf, ')', static_cast<size_t>(n));
  const size_t close = last ? static_cast<const char*>(last) - buf : std::string_view::npos;
  // Needs ") S " plus the fields after it. In "1 (x) S 7" the bracket is at 4, i starts at 6 on
  // the state letter, stops at the blank at 7 and reads the parent from 8.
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
    // Stops as soon as the number no longer fits an int, so a long run of digits cannot overflow
    // ppid. The check after the loop then refuses it.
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
  // readlink cuts a long target silently and adds no closing zero. A completely full buffer may
  // therefore be a cut path and is refused.
  if (static_cast<size_t>(n) == sizeof buf) return Fail("readlink " + path + ": path too long");
  return std::string(buf, static_cast<size_t>(n));
}

Result<ProcessWait> WaitForProcessEnd(int pid, std::chrono::milliseconds timeout) {
  // Zero and negative numbers do not name a single process, so they are answered without asking
  // the kernel.
  if (pid <= 0) return ProcessWait::kNotFound;
  // A pidfd names this one process, so a reused pid cannot be mistaken for it later.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) {
    if (errno == ESRCH) return ProcessWait::kNotFound;
    return std::unexpected(ErrnoError("pidfd_open", std::to_string(pid)));
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    struct pollfd p = {fd, POLLIN, 0};
    // A negative rest becomes 0 because poll takes a negative timeout as "wait for ever". A
    // timeout of 0 thus makes a single check.
    const int n = ::poll(&p, 1, static_cast<int>(std::max<long>(0, left.count())));
    // A pidfd becomes readable when its process ends. The exit status is not collected here.
    if (n > 0) {
      ::close(fd);
      return ProcessWait::kEnded;
    }
    if (n == 0) {
      ::close(fd);
      return ProcessWait::kTimedOut;
    }
    if (errno != EINTR) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(ErrnoError("poll", std::to_string(pid), err));
    }
  }
}

}  // namespace quillmark::platform
