/*
 * Provides TCP and Unix sockets whose timed calls try the work without blocking, let WaitFor poll
 * until the descriptor is ready or time is up, and then carry on. Accept is different: it blocks
 * until something arrives or the listener fails. Addresses of Unix sockets come from UnixAddress,
 * whose folder handle must stay open until bind or connect has used the address. The user lookups
 * ask the kernel over netlink first and turn to the tables under /proc when that gives no full
 * answer.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <optional>
#include <thread>

#include "platform/net.h"
#include "platform/posix/errno_error.h"
#include "platform/tcp_table.h"

namespace quillmark::platform {

namespace {

// Milliseconds left until the deadline, or -1 when it has passed.
int Remaining(Deadline deadline) {
  // The cast drops the fraction and the 1 added below makes up for it, so poll does not wake too
  // early: 4.7 ms become 4, then 5. With less than 1 ms left the count is 0 and the deadline is
  // taken as passed.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return -1;
  return static_cast<int>(left.count()) + 1;
}

// Ok means that poll reported something, which may be an error or a hang-up, so the caller learns
// the outcome from its next call on fd. The time left is worked out again each round, so signals
// do not stretch the wait.
Status WaitFor(int fd, short events, Deadline deadline) {
  for (;;) {
    int ms = Remaining(deadline);
    // -1 must not reach poll, which would take it as no limit at all.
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
  // sun_path also has to hold a final zero, so a path of exactly its size is already too long.
  if (path.size() >= sizeof a.sun_path) {
    auto slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "."
                               : slash == 0               ? "/"
                                                          : path.substr(0, slash);
    *dir = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (*dir < 0) return std::unexpected(ErrnoError("open", folder));
    // With handle 7, a long path ending in /s.sock becomes /proc/self/fd/7/s.sock. Without a slash
    // in path, npos + 1 wraps to 0 and the whole path is the name.
    use = "/proc/self/fd/" + std::to_string(*dir) + "/" + path.substr(slash + 1);
    if (use.size() >= sizeof a.sun_path) return Fail("socket path too long: " + path);
  }
  // copy adds no zero; the address was cleared above, so the name is terminated.
  use.copy(a.sun_path, use.size());
  return a;
}

// Owns a plain descriptor for one scope. UnixAddress fills fd in through a pointer and can still
// fail afterwards, so the owner has to exist before that call.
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

// With -1 stored, a second Close or the destructor does nothing, where it might otherwise close a
// number the process has since reused.
void Socket::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// The descriptor stays open, so its number cannot be reused while another thread is still in a
// call on it. Close belongs after that thread has come out.
void Socket::Shutdown() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

Result<Socket> ConnectLoopback(uint16_t port, Deadline deadline) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(ErrnoError("socket", ""));
  Socket s(fd);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a = Loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (errno != EINPROGRESS) return std::unexpected(ErrnoError("dial", "tcp"));
    if (auto w = WaitFor(fd, POLLOUT, deadline); !w) return std::unexpected(w.error());
    // A nonblocking connect ends by making the socket writable whether it worked or not; SO_ERROR
    // tells which.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return std::unexpected(ErrnoError("dial", "tcp", err));
  }
  return s;
}

Status SendAll(Socket& s, std::string_view a, std::string_view b, Deadline deadline) {
  while (!a.empty() || !b.empty()) {
    struct iovec iov[2] = {{const_cast<char*>(a.data()), a.size()},
                           {const_cast<char*>(b.data()), b.size()}};
    struct msghdr msg = {};
    msg.msg_iov = a.empty() ? iov + 1 : iov;
    msg.msg_iovlen = a.empty() ? 1 : 2;
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error where SIGPIPE would by default end the
    // process. MSG_DONTWAIT covers sockets that are themselves blocking, such as those from
    // Accept.
    ssize_t n = ::sendmsg(s.fd(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(ErrnoError("write", "tcp"));
      // The deadline is looked at only when the kernel's buffer is full, so data it takes at once
      // still goes out after that time. A timeout may leave part of the data sent.
      if (auto w = WaitFor(s.fd(), POLLOUT, deadline); !w) return w;
      continue;
    }
    size_t done = static_cast<size_t>(n);
    // What was sent is taken off a first and then b: with 5 and 10 bytes waiting and 7 sent, a
    // loses 5 and b loses 2, and the next round sends the 8 left in b alone.
    size_t from_a = std::min(done, a.size());
    a.remove_prefix(from_a);
    b.remove_prefix(done - from_a);
  }
  return Ok();
}

// Reads first and waits only when nothing is there, so data already received is returned even past
// the deadline. It may be less than len. len must be above 0, or a result of 0 would not mean the
// end of the stream.
Result<size_t> Recv(Socket& s, char* buf, size_t len, Deadline deadline) {
  for (;;) {
    ssize_t n = ::recv(s.fd(), buf, len, MSG_DONTWAIT);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(ErrnoError("read", "tcp"));
    if (auto w = WaitFor(s.fd(), POLLIN, deadline); !w) return std::unexpected(w.error());
  }
}

Result<Socket> ListenLoopback(uint16_t port) {
  // Left blocking, since Accept does its waiting inside accept4.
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
    // ECONNABORTED concerns a client that gave up while queued, not the listener, so the next one
    // is taken. After Shutdown on the listener, accept4 fails with another error and the loop
    // ends.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    return std::unexpected(ErrnoError("accept", ""));
  }
}

}  // namespace quillmark::platform

namespace quillmark::platform {

Result<Socket> ListenUnix(const std::string& path) {
  FdCloser dir;
  auto a = UnixAddress(path, &dir.fd);
  if (!a) return std::unexpected(a.error());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(ErrnoError("socket", ""));
  Socket s(fd);
  // bind creates the socket file and fails when anything is at path, even a file left by a
  // listener that has ended. Closing the socket does not remove that file.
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
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(ErrnoError("socket", ""));
    // Each try gets a new socket and closes it at the end of its round. The address is built once,
    // and dir stays open across all tries because the address may lead through it.
    Socket s(fd);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&*a), sizeof *a) == 0) return s;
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
    if (Remaining(deadline) < 0) return Fail("dial unix " + path + ": " + std::string(kTimedOut));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

Result<std::optional<Socket>> TryAccept(Socket& listener) {
  for (;;) {
    // SOCK_NONBLOCK applies to the accepted connection, not to the listener. Whether this call
    // itself can block depends on how the listener was made; one from ListenUnix does not.
    int fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) return std::optional<Socket>(Socket(fd));
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<Socket>();
    return std::unexpected(ErrnoError("accept", ""));
  }
}

Result<std::optional<size_t>> TryRecv(Socket& s, char* buf, size_t len) {
  for (;;) {
    // MSG_DONTWAIT holds for this call alone, so blocking sockets such as those of SocketPair can
    // be used here.
    ssize_t n = ::recv(s.fd(), buf, len, MSG_DONTWAIT);
    if (n >= 0) return std::optional<size_t>(static_cast<size_t>(n));
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<size_t>();
    return std::unexpected(ErrnoError("read", ""));
  }
}

Result<std::vector<size_t>> WaitReadable(std::span<Socket* const> sockets, Deadline deadline) {
  std::vector<struct pollfd> fds(sockets.size());
  // Entry i stands for sockets[i], which lets the positions serve as the result. A closed socket
  // has descriptor -1; poll skips it, so it is never reported.
  for (size_t i = 0; i < sockets.size(); ++i) fds[i] = {sockets[i]->fd(), POLLIN, 0};
  for (;;) {
    int ms = -1;
    if (deadline != Deadline::max()) {
      ms = Remaining(deadline);
      // Once the deadline has passed, the list is empty without asking poll, even if data waits.
      if (ms < 0) return std::vector<size_t>();
    }
    int r = ::poll(fds.data(), fds.size(), ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ErrnoError("poll", ""));
    }
    std::vector<size_t> ready;
    for (size_t i = 0; i < fds.size(); ++i) {
      // Any bit counts, not just POLLIN: poll reports errors and hang-ups unasked, and a read then
      // returns at once.
      if (fds[i].revents != 0) ready.push_back(i);
    }
    if (!ready.empty() || deadline != Deadline::max()) return ready;
  }
}

Result<std::pair<Socket, Socket>> SocketPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    return std::unexpected(ErrnoError("socketpair", ""));
  }
  return std::pair<Socket, Socket>(Socket(fds[0]), Socket(fds[1]));
}

}  // namespace quillmark::platform

namespace quillmark::platform {

namespace {

// Files under /proc give their size as 0, so the text is gathered until read returns 0.
Result<std::string> ReadProcFile(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(ErrnoError("open", path));
  FdCloser closer{fd};
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ErrnoError("read", path));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// Calls row for each row of the table (see tcp_table::Scan).
Status ScanTcpTable(const char* path, size_t words,
                    const std::function<bool(const tcp_table::Row&)>& row) {
  // words is the length of an address in 32-bit words: 1 for the IPv4 table, 4 for the IPv6 one.
  auto text = ReadProcFile(path);
  if (!text) return std::unexpected(text.error());
  tcp_table::Scan(*text, words, row);
  return Ok();
}

// Kept in network order, since the table values it is compared with are in that form too.
uint32_t InAddrWord(const in_addr& a) { return a.s_addr; }

// The kernel's socket table through sock_diag: a lookup by address rather than a read of
// all of /proc/net/tcp, which on a busy machine costs milliseconds. exact: the one socket
// whose local end is id's source and remote end its destination; otherwise every socket
// in the states. Calls row with each answer's owner and id; false when the kernel did not
// answer (no such socket, or sock_diag unavailable).
template <typename F>
bool QueryTcpTable(uint8_t family, uint32_t states, const inet_diag_sockid& id, bool exact,
                   F&& row) {
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return false;
  FdCloser closer{fd};
  // Each receive waits a second at most, so a kernel that stays silent leads to the /proc tables
  // and not to a hang.
  struct timeval tv = {1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  struct {
    nlmsghdr head;
    inet_diag_req_v2 req;
  } msg = {};
  msg.head.nlmsg_len = sizeof msg;
  msg.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // With NLM_F_DUMP the kernel sends a series of messages closed by NLMSG_DONE; without it, it
  // looks up the one socket that id describes.
  msg.head.nlmsg_flags = NLM_F_REQUEST | (exact ? 0 : NLM_F_DUMP);
  msg.req.sdiag_family = family;
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = states;
  msg.req.id = id;
  // No cookie means that the addresses alone decide; otherwise the kernel would also compare its
  // own mark for the socket.
  msg.req.id.idiag_cookie[0] = msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel = {};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return false;
  }
  // The headers are read in place, hence the alignment. One receive can hold several messages, and
  // NLMSG_NEXT lowers len as it steps through them.
  alignas(nlmsghdr) char buf[32768];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    int len = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_type == NLMSG_DONE) return true;
      // Rows from earlier messages have already been handed to row by now, so after false the
      // caller must not rely on what it collected.
      if (h->nlmsg_type == NLMSG_ERROR) return false;
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
      const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      row(m->idiag_uid, m->id);
    }
    // One lookup is answered by one message and no end marker.
    if (exact) return true;
  }
}

}  // namespace

uint32_t EffectiveUserID() { return static_cast<uint32_t>(::geteuid()); }

Result<uint32_t> PeerUserID(int fd) {
  sockaddr_storage ours = {};
  socklen_t len = sizeof ours;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ours), &len) != 0) {
    return std::unexpected(ErrnoError("getsockname", ""));
  }
  if (ours.ss_family == AF_UNIX) {
    // The kernel recorded these credentials when the connection was set up, so a peer that changes
    // its user later is still named by the old one.
    struct ucred cred = {};
    socklen_t clen = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &clen) != 0) {
      return std::unexpected(ErrnoError("getsockopt", "SO_PEERCRED"));
    }
    return static_cast<uint32_t>(cred.uid);
  }
  if (ours.ss_family != AF_INET) return Fail("peer of this kind of socket cannot be told");
  sockaddr_in peer = {};
  len = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) {
    return std::unexpected(ErrnoError("getpeername", ""));
  }
  const auto& me = reinterpret_cast<const sockaddr_in&>(ours);
  // The peer's own socket: its local end is our remote one, and back.
  std::optional<uint32_t> uid;
  inet_diag_sockid id = {};
  // If we are at port 8000 and the peer at 50000, the peer's socket has source port 50000 and
  // destination port 8000. Ports and addresses stay in network order, as sock_diag expects them.
  id.idiag_sport = peer.sin_port;
  id.idiag_dport = me.sin_port;
  id.idiag_src[0] = peer.sin_addr.s_addr;
  id.idiag_dst[0] = me.sin_addr.s_addr;
  if (QueryTcpTable(AF_INET, ~0u, id, true, [&](uint32_t owner, const inet_diag_sockid& got) {
        // The lookup can also land on a listener at the peer's port, whose remote port is 0;
        // comparing both ports rules that out.
        if (got.idiag_sport == id.idiag_sport && got.idiag_dport == id.idiag_dport) uid = owner;
      })) {
    if (uid) return *uid;
  }
  // Reached when netlink gave no answer or no match. Rows hold their ports in host order, hence
  // ntohs here and not above. Listening rows are passed over because they are not the peer's end
  // of a connection.
  auto scanned = ScanTcpTable("/proc/net/tcp", 1, [&](const tcp_table::Row& r) {
    if (r.local[0] == InAddrWord(peer.sin_addr) && r.local_port == ntohs(peer.sin_port) &&
        r.remote[0] == InAddrWord(me.sin_addr) && r.remote_port == ntohs(me.sin_port) &&
        r.state != tcp_table::kListen) {
      uid = r.uid;
      return false;
    }
    return true;
  });
  if (!scanned) return std::unexpected(scanned.error());
  if (!uid) return Fail("peer not found in /proc/net/tcp");
  return *uid;
}

Result<uint32_t> LoopbackListenerUserID(uint16_t port) {
  in_addr loopback = {};
  loopback.s_addr = htonl(INADDR_LOOPBACK);
  in6_addr mapped = {};  // ::ffff:127.0.0.1
  mapped.s6_addr[10] = 0xff;
  mapped.s6_addr[11] = 0xff;
  std::memcpy(&mapped.s6_addr[12], &loopback.s_addr, 4);
  uint32_t mapped_words[4];
  std::memcpy(mapped_words, mapped.s6_addr, 16);

  tcp_table::ListenerOwner diag;
  // Listening sockets are few: asking for all of them is cheap.
  const uint32_t listening = 1u << tcp_table::kListen;
  // sock_diag gives ports in network order, so port is turned once here; the /proc rows below take
  // it unturned.
  const uint16_t want = htons(port);
  const bool v4_asked =
      QueryTcpTable(AF_INET, listening, {}, false, [&](uint32_t uid, const inet_diag_sockid& id) {
        // A source address of 0 is a listener on every address, which includes 127.0.0.1.
        if (id.idiag_sport == want &&
            (id.idiag_src[0] == InAddrWord(loopback) || id.idiag_src[0] == 0)) {
          diag.Take(uid);
        }
      });
  const bool v6_asked =
      v4_asked &&
      QueryTcpTable(AF_INET6, listening, {}, false, [&](uint32_t uid, const inet_diag_sockid& id) {
        const bool any = id.idiag_src[0] == 0 && id.idiag_src[1] == 0 && id.idiag_src[2] == 0 &&
                         id.idiag_src[3] == 0;
        if (id.idiag_sport == want && (any || std::memcmp(id.idiag_src, mapped_words, 16) == 0)) {
          diag.Take(uid);
        }
      });
  // Both families must have answered in full: an owner drawn from only some of the listeners could
  // hide a second user on the same port.
  if (v4_asked && v6_asked) return diag.Owner(port);
  // Starts empty, because diag may hold owners from an answer that broke off partway.
  tcp_table::ListenerOwner proc;
  auto v4 = ScanTcpTable("/proc/net/tcp", 1, [&](const tcp_table::Row& r) {
    if (tcp_table::ListensForLoopback(r, port, 1)) proc.Take(r.uid);
    return true;
  });
  if (!v4) return std::unexpected(v4.error());
  // A listener on every IPv6 address takes IPv4 connections too; the table may be
  // missing when IPv6 is off.
  (void)ScanTcpTable("/proc/net/tcp6", 4, [&](const tcp_table::Row& r) {
    if (tcp_table::ListensForLoopback(r, port, 4)) proc.Take(r.uid);
    return true;
  });
  return proc.Owner(port);
}

}  // namespace quillmark::platform
