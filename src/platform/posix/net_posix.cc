/*
 * Gives loopback TCP and Unix stream sockets calls that wait until a deadline, built on system
 * calls that do not block. Sending and receiving try the operation first, and when the kernel
 * would block they poll through WaitFor and try again, so the deadline covers the whole operation
 * and not a single wait. A Socket owns its descriptor from the moment it is created, which is why
 * the error paths return without closing anything. The Try functions report "nothing yet" as an
 * empty optional and leave the waiting to WaitReadable. Accept is the exception: it takes no
 * deadline.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <thread>

#include "platform/net.h"
#include "platform/posix/errno_error.h"

namespace quillmark::platform {

namespace {

// Milliseconds left until the deadline, or -1 when it has passed.
int Remaining(Deadline deadline) {
  // The cast drops the fraction, and the added 1 makes up for it so that poll does not wake just
  // before the deadline: 7.6 ms left becomes 7, then 8. Less than one whole millisecond counts as
  // passed.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return -1;
  return static_cast<int>(left.count()) + 1;
}

// Success means poll reported something, which may be an error or a hang-up; the caller's next
// system call finds out which. A poll that times out or is interrupted goes round again, and
// Remaining then decides whether time is up.
Status WaitFor(int fd, short events, Deadline deadline) {
  for (;;) {
    int ms = Remaining(deadline);
    if (ms < 0) return Fail(std::string(kTimedOut));
    struct pollfd p = {fd, events, 0};
    int r = ::poll(&p, 1, ms);
    if (r > 0) return Ok();
    if (r < 0 && errno != EINTR) return std::unexpected(ErrnoError("poll", ""));
  }
}

// A Unix socket address for path. A path too long for the address is reached as
// /proc/self/fd/<folder handle>/<name>; *dir keeps that handle open meanwhile.
Result<sockaddr_un> UnixAddress(const std::string& path, int* dir) {
  sockaddr_un a = {};
  a.sun_family = AF_UNIX;
  std::string use = path;
  // sun_path holds 108 bytes on Linux, and >= keeps one for the closing zero: 107 characters fit
  // directly, 108 go through the folder handle.
  if (path.size() >= sizeof a.sun_path) {
    auto slash = path.rfind('/');
    // Without the case for slash == 0, a file directly under the root would give an empty folder
    // name.
    const std::string folder = slash == std::string::npos ? "."
                               : slash == 0               ? "/"
                                                          : path.substr(0, slash);
    *dir = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (*dir < 0) return std::unexpected(ErrnoError("open", folder));
    // With no slash, rfind gives npos and npos + 1 wraps to 0, so the whole path is the name.
    // "/a/b/s.sock" gives the folder "/a/b" and the name "s.sock".
    use = "/proc/self/fd/" + std::to_string(*dir) + "/" + path.substr(slash + 1);
    if (use.size() >= sizeof a.sun_path) return Fail("socket path too long: " + path);
  }
  // The address was zero-filled and use is shorter than sun_path, so the copied path is already
  // terminated.
  use.copy(a.sun_path, use.size());
  return a;
}

// Holds the folder handle from UnixAddress until bind or connect has run, because the kernel
// resolves /proc/self/fd/N only then. It stays at -1, with nothing to close, when the path was
// short enough.
struct FdCloser {
  int fd = -1;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

}  // namespace

Socket& Socket::operator=(Socket&& o) noexcept {
  // Without this check, assigning a socket to itself would close it. Clearing the source leaves a
  // single owner, so the descriptor is closed once.
  if (this != &o) {
    Close();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

Socket::~Socket() { Close(); }

void Socket::Close() {
  if (fd_ >= 0) ::close(fd_);
  // Setting -1 makes a second Close, or the destructor after it, do nothing. A closed number may
  // already belong to another file.
  fd_ = -1;
}

// Ends traffic both ways but keeps the descriptor open, so its number cannot be reused while
// another thread is still in a call on it. On a connected socket such a blocked call wakes up.
void Socket::Shutdown() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

Result<Socket> ConnectLoopback(uint16_t port, Deadline deadline) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(ErrnoError("socket", ""));
  Socket s(fd);
  // Turns off the delay that gathers small writes, so short messages leave at once.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a = Loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (errno != EINPROGRESS) return std::unexpected(ErrnoError("dial", "tcp"));
    // A connect in progress makes the socket writable when it finishes, whether or not it
    // succeeded. SO_ERROR then holds the outcome, with 0 for connected.
    if (auto w = WaitFor(fd, POLLOUT, deadline); !w) return std::unexpected(w.error());
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return std::unexpected(ErrnoError("dial", "tcp", err));
  }
  return s;
}

// Sends a followed by b as one stream without joining them in memory first. On an error or
// time-out part of the data may already have gone out, and the caller is not told how much.
Status SendAll(Socket& s, std::string_view a, std::string_view b, Deadline deadline) {
  while (!a.empty() || !b.empty()) {
    struct iovec iov[2] = {{const_cast<char*>(a.data()), a.size()},
                           {const_cast<char*>(b.data()), b.size()}};
    struct msghdr msg = {};
    msg.msg_iov = a.empty() ? iov + 1 : iov;
    msg.msg_iovlen = a.empty() ? 1 : 2;
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE. MSG_DONTWAIT
    // makes this one call non-blocking even on a blocking socket, such as one from Accept or
    // SocketPair.
    ssize_t n = ::sendmsg(s.fd(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(ErrnoError("write", "tcp"));
      if (auto w = WaitFor(s.fd(), POLLOUT, deadline); !w) return w;
      continue;
    }
    size_t done = static_cast<size_t>(n);
    // A short write is taken off a first, then off b. With 10 bytes in a, 100 in b and 30 sent, a
    // becomes empty and b loses 20.
    size_t from_a = std::min(done, a.size());
    a.remove_prefix(from_a);
    b.remove_prefix(done - from_a);
  }
  return Ok();
}

// Returns as soon as some bytes are there, so the result may be less than len. For a non-zero len,
// 0 means the peer has finished sending.
Result<size_t> Recv(Socket& s, char* buf, size_t len, Deadline deadline) {
  for (;;) {
    ssize_t n = ::recv(s.fd(), buf, len, MSG_DONTWAIT);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(ErrnoError("read", "tcp"));
    if (auto w = WaitFor(s.fd(), POLLIN, deadline); !w) return std::unexpected(w.error());
  }
}

// With port 0 the kernel picks a free port, which LocalPort then reads back. The socket is left
// blocking, so Accept can wait on it.
Result<Socket> ListenLoopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(ErrnoError("socket", ""));
  Socket s(fd);
  int one = 1;
  // Lets a new instance take the port while old connections sit in TIME_WAIT.
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = Loopback(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    return std::unexpected(ErrnoError("listen", "tcp 127.0.0.1:" + std::to_string(port)));
  }
  if (::listen(fd, SOMAXCONN) != 0) return std::unexpected(ErrnoError("listen", "tcp"));
  return s;
}

Result<uint16_t> LocalPort(const Socket& s) {
  sockaddr_in a = {};
  socklen_t len = sizeof a;
  if (::getsockname(s.fd(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return std::unexpected(ErrnoError("getsockname", ""));
  }
  return ntohs(a.sin_port);
}

Result<Socket> Accept(Socket& listener) {
  for (;;) {
    int fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return Socket(fd);
    // ECONNABORTED means a client gave up before it was accepted. The listener still works, so the
    // next client is awaited.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    return std::unexpected(ErrnoError("accept", ""));
  }
}

}  // namespace quillmark::platform

namespace quillmark::platform {

// bind creates the socket file and fails if the path already exists; nothing here removes an old
// one. The listener is non-blocking so that TryAccept can return at once.
Result<Socket> ListenUnix(const std::string& path) {
  FdCloser dir;
  auto a = UnixAddress(path, &dir.fd);
  if (!a) return std::unexpected(a.error());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(ErrnoError("socket", ""));
  Socket s(fd);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&*a), sizeof *a) != 0) {
    return std::unexpected(ErrnoError("listen", "unix " + path));
  }
  if (::listen(fd, SOMAXCONN) != 0) return std::unexpected(ErrnoError("listen", "unix " + path));
  return s;
}

Result<Socket> ConnectUnix(const std::string& path, Deadline deadline) {
  FdCloser dir;
  auto a = UnixAddress(path, &dir.fd);
  if (!a) return std::unexpected(a.error());
  for (;;) {
    // Each attempt gets a fresh socket; the one before it is closed when s leaves scope at the end
    // of the round.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(ErrnoError("socket", ""));
    Socket s(fd);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&*a), sizeof *a) == 0) return s;
    // Saved at once, since the calls that follow may overwrite errno.
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EINPROGRESS) {
      if (auto w = WaitFor(fd, POLLOUT, deadline); !w) return std::unexpected(w.error());
      int so = 0;
      socklen_t len = sizeof so;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so, &len);
      if (so != 0) return std::unexpected(ErrnoError("dial", "unix " + path, so));
      return s;
    }
    // A full queue on a Unix listener fails at once instead of waiting: try again shortly.
    if (err != EAGAIN) return std::unexpected(ErrnoError("dial", "unix " + path, err));
    // The deadline is looked at after an attempt, so even one that has passed allows a single try.
    if (Remaining(deadline) < 0) return Fail("dial unix " + path + ": " + std::string(kTimedOut));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// An empty optional means that no client is waiting. The accepted socket is set non-blocking
// explicitly, because Linux does not pass that flag on from the listener.
Result<std::optional<Socket>> TryAccept(Socket& listener) {
  for (;;) {
    int fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) return std::optional<Socket>(Socket(fd));
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<Socket>();
    return std::unexpected(ErrnoError("accept", ""));
  }
}

// An empty optional means no data yet, while a value of 0 means the peer has finished sending;
// callers have to tell the two apart.
Result<std::optional<size_t>> TryRecv(Socket& s, char* buf, size_t len) {
  for (;;) {
    ssize_t n = ::recv(s.fd(), buf, len, MSG_DONTWAIT);
    if (n >= 0) return std::optional<size_t>(static_cast<size_t>(n));
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<size_t>();
    return std::unexpected(ErrnoError("read", ""));
  }
}

// Returns positions in sockets, not descriptors, in rising order. An empty list means the deadline
// passed.
Result<std::vector<size_t>> WaitReadable(std::span<Socket* const> sockets, Deadline deadline) {
  std::vector<struct pollfd> fds(sockets.size());
  for (size_t i = 0; i < sockets.size(); ++i) fds[i] = {sockets[i]->fd(), POLLIN, 0};
  for (;;) {
    int ms = -1;
    // Deadline::max() stands for no limit and leaves poll's timeout at -1.
    if (deadline != Deadline::max()) {
      ms = Remaining(deadline);
      if (ms < 0) return std::vector<size_t>();
    }
    int r = ::poll(fds.data(), fds.size(), ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ErrnoError("poll", ""));
    }
    std::vector<size_t> ready;
    for (size_t i = 0; i < fds.size(); ++i) {
      // Errors and hang-ups count as ready too, so that the caller's next read reports them.
      if (fds[i].revents != 0) ready.push_back(i);
    }
    if (!ready.empty() || deadline != Deadline::max()) return ready;
  }
}

// Both ends are blocking and close on exec, so a child started later does not keep either of them
// open.
Result<std::pair<Socket, Socket>> SocketPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    return std::unexpected(ErrnoError("socketpair", ""));
  }
  return std::pair<Socket, Socket>(Socket(fds[0]), Socket(fds[1]));
}

}  // namespace quillmark::platform
