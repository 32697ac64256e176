/*
 * Forks a child that gives up root and runs a callback as another user, with a pipe carrying its
 * text back. The parent reads that pipe through one buffer, so text past a line break waits for
 * the next ReadLine. The destructor kills and reaps the child.
 */
#include "testing/other_user.h"

#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quillmark::testing {

bool OtherUser::Available() { return ::geteuid() == 0; }

OtherUser::OtherUser(std::function<void(int report_fd)> fn) {
  int fds[2];
  if (::pipe(fds) != 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(fds[0]);
    // Groups and gid go first: after setuid the process may no longer change them.
    if (::setgroups(0, nullptr) != 0 || ::setgid(kUid) != 0 || ::setuid(kUid) != 0) _exit(3);
    fn(fds[1]);
    for (;;) ::pause();
  }
  ::close(fds[1]);
  fd_ = fds[0];
}

OtherUser::~OtherUser() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (fd_ >= 0) ::close(fd_);
}

std::string OtherUser::ReadLine(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto nl = buffered_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    // The limit covers the whole call, so each poll gets only the time left.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (fd_ < 0 || left.count() <= 0) return {};
    struct pollfd p = {fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
    char buf[256];
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) return {};
    buffered_.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace quillmark::testing
