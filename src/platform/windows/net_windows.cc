// Loopback sockets on Windows (Winsock 2). Sockets are kept non-blocking where a
// deadline applies and waited on with WSAPoll. A listener's Shutdown does not wake a
// blocked accept on Windows, so Accept waits in short slices and looks for it.
// winsock2.h before windows.h, which would bring the old winsock.h.
#include <winsock2.h>

#include <afunix.h>
#include <windows.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <thread>

#include "platform/net.h"
#include "platform/windows/wide.h"

namespace quillmark::platform {

namespace {

void StartWinsock() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}

SOCKET S(const Socket& s) { return static_cast<SOCKET>(static_cast<unsigned>(s.fd())); }
int FromSocket(SOCKET s) { return s == INVALID_SOCKET ? -1 : static_cast<int>(s); }

Error SockError(std::string_view op, std::string_view what, int err = WSAGetLastError()) {
  return WinError(op, what, static_cast<DWORD>(err));
}

int Remaining(Deadline deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return -1;
  return static_cast<int>(std::min<long long>(left.count() + 1, 0x7fffffff));
}

Status WaitFor(SOCKET fd, short events, Deadline deadline) {
  for (;;) {
    int ms = Remaining(deadline);
    if (ms < 0) return Fail(std::string(kTimedOut));
    WSAPOLLFD p = {fd, events, 0};
    int r = WSAPoll(&p, 1, ms);
    if (r > 0) return Ok();
    if (r < 0) return std::unexpected(SockError("poll", ""));
  }
}

void SetNonBlocking(SOCKET fd, bool on) {
  u_long mode = on ? 1 : 0;
  ioctlsocket(fd, FIONBIO, &mode);
}

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Listeners whose Shutdown was asked for; Accept returns once it sees its own.
std::mutex shut_mu;
std::set<SOCKET>& ShutListeners() {
  static auto* s = new std::set<SOCKET>;
  return *s;
}
bool IsShut(SOCKET fd) {
  std::lock_guard lock(shut_mu);
  return ShutListeners().count(fd) > 0;
}

bool WouldBlock(int err) { return err == WSAEWOULDBLOCK || err == WSAEINPROGRESS; }

}  // namespace

Socket& Socket::operator=(Socket&& o) noexcept {
  if (this != &o) {
    Close();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

Socket::~Socket() { Close(); }

void Socket::Close() {
  if (fd_ >= 0) {
    {
      std::lock_guard lock(shut_mu);
      ShutListeners().erase(S(*this));
    }
    closesocket(S(*this));
  }
  fd_ = -1;
}

void Socket::Shutdown() {
  if (fd_ < 0) return;
  if (shutdown(S(*this), SD_BOTH) != 0 && WSAGetLastError() == WSAENOTCONN) {
    std::lock_guard lock(shut_mu);
    ShutListeners().insert(S(*this));
  }
}

Result<Socket> ConnectLoopback(uint16_t port, Deadline deadline) {
  StartWinsock();
  SOCKET fd = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (fd == INVALID_SOCKET) return std::unexpected(SockError("socket", ""));
  Socket s(FromSocket(fd));
  BOOL one = TRUE;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  SetNonBlocking(fd, true);
  sockaddr_in a = Loopback(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (!WouldBlock(WSAGetLastError())) return std::unexpected(SockError("dial", "tcp"));
    // A refused connection shows as an error event, not as writable.
    if (auto w = WaitFor(fd, POLLOUT, deadline); !w) return std::unexpected(w.error());
    int err = 0;
    int len = sizeof err;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len);
    if (err != 0) return std::unexpected(SockError("dial", "tcp", err));
  }
  return s;
}

Status SendAll(Socket& s, std::string_view a, std::string_view b, Deadline deadline) {
  SetNonBlocking(S(s), true);  // an accepted socket blocks: the deadline must hold
  while (!a.empty() || !b.empty()) {
    WSABUF bufs[2] = {{static_cast<ULONG>(a.size()), const_cast<char*>(a.data())},
                      {static_cast<ULONG>(b.size()), const_cast<char*>(b.data())}};
    DWORD n = 0;
    if (WSASend(S(s), a.empty() ? bufs + 1 : bufs, a.empty() ? 1 : 2, &n, 0, nullptr, nullptr) !=
        0) {
      const int err = WSAGetLastError();
      if (!WouldBlock(err)) return std::unexpected(SockError("write", "tcp", err));
      if (auto w = WaitFor(S(s), POLLOUT, deadline); !w) return w;
      continue;
    }
    size_t done = n;
    size_t from_a = std::min(done, a.size());
    a.remove_prefix(from_a);
    b.remove_prefix(done - from_a);
  }
  return Ok();
}

Result<size_t> Recv(Socket& s, char* buf, size_t len, Deadline deadline) {
  SetNonBlocking(S(s), true);
  for (;;) {
    int n = recv(S(s), buf, static_cast<int>(std::min<size_t>(len, 1 << 30)), 0);
    if (n >= 0) return static_cast<size_t>(n);
    const int err = WSAGetLastError();
    if (err == WSAESHUTDOWN || err == WSAECONNABORTED) return size_t{0};
    if (!WouldBlock(err)) return std::unexpected(SockError("read", "tcp", err));
    if (auto w = WaitFor(S(s), POLLIN, deadline); !w) return std::unexpected(w.error());
  }
}

Result<Socket> ListenLoopback(uint16_t port) {
  StartWinsock();
  SOCKET fd = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (fd == INVALID_SOCKET) return std::unexpected(SockError("socket", ""));
  Socket s(FromSocket(fd));
  // SO_REUSEADDR would let another process take the port on Windows; this refuses it.
  BOOL one = TRUE;
  setsockopt(fd, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
  sockaddr_in a = Loopback(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    return std::unexpected(SockError("listen", "tcp 127.0.0.1:" + std::to_string(port)));
  }
  if (listen(fd, SOMAXCONN) != 0) return std::unexpected(SockError("listen", "tcp"));
  return s;
}

Result<uint16_t> LocalPort(const Socket& s) {
  sockaddr_in a = {};
  int len = sizeof a;
  if (getsockname(S(s), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return std::unexpected(SockError("getsockname", ""));
  }
  return ntohs(a.sin_port);
}

Result<Socket> Accept(Socket& listener) {
  const SOCKET fd = S(listener);
  for (;;) {
    if (IsShut(fd)) return Fail("accept: listener shut down");
    WSAPOLLFD p = {fd, POLLRDNORM, 0};
    const int r = WSAPoll(&p, 1, 100);
    if (r < 0) return std::unexpected(SockError("accept", ""));
    if (r == 0) continue;
    SOCKET c = accept(fd, nullptr, nullptr);
    if (c != INVALID_SOCKET) {
      SetNonBlocking(c, false);
      return Socket(FromSocket(c));
    }
    const int err = WSAGetLastError();
    if (err == WSAECONNRESET || WouldBlock(err)) continue;
    return std::unexpected(SockError("accept", "", err));
  }
}

// Unix domain sockets: Windows 10 has them in Winsock (AF_UNIX, afunix.h).
Result<Socket> ListenUnix(const std::string& path) {
  StartWinsock();
  sockaddr_un a = {};
  a.sun_family = AF_UNIX;
  if (path.size() >= sizeof a.sun_path) return Fail("socket path too long: " + path);
  path.copy(a.sun_path, path.size());
  SOCKET fd = WSASocketW(AF_UNIX, SOCK_STREAM, 0, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (fd == INVALID_SOCKET) return std::unexpected(SockError("socket", "unix"));
  Socket s(FromSocket(fd));
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    return std::unexpected(SockError("listen", "unix " + path));
  }
  if (listen(fd, SOMAXCONN) != 0) return std::unexpected(SockError("listen", "unix " + path));
  SetNonBlocking(fd, true);
  return s;
}

Result<Socket> ConnectUnix(const std::string& path, Deadline deadline) {
  StartWinsock();
  sockaddr_un a = {};
  a.sun_family = AF_UNIX;
  if (path.size() >= sizeof a.sun_path) return Fail("socket path too long: " + path);
  path.copy(a.sun_path, path.size());
  for (;;) {
    SOCKET fd = WSASocketW(AF_UNIX, SOCK_STREAM, 0, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (fd == INVALID_SOCKET) return std::unexpected(SockError("socket", "unix"));
    Socket s(FromSocket(fd));
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return s;
    const int err = WSAGetLastError();
    if (err != WSAECONNREFUSED || Remaining(deadline) < 0) {
      return std::unexpected(SockError("dial", "unix " + path, err));
    }
    // A full queue refuses at once: try again shortly.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

Result<std::optional<Socket>> TryAccept(Socket& listener) {
  SetNonBlocking(S(listener), true);
  for (;;) {
    SOCKET c = accept(S(listener), nullptr, nullptr);
    if (c != INVALID_SOCKET) {
      SetNonBlocking(c, true);
      return std::optional<Socket>(Socket(FromSocket(c)));
    }
    const int err = WSAGetLastError();
    if (err == WSAECONNRESET) continue;
    if (WouldBlock(err)) return std::optional<Socket>();
    return std::unexpected(SockError("accept", "", err));
  }
}

Result<std::optional<size_t>> TryRecv(Socket& s, char* buf, size_t len) {
  SetNonBlocking(S(s), true);
  int n = recv(S(s), buf, static_cast<int>(std::min<size_t>(len, 1 << 30)), 0);
  if (n >= 0) return std::optional<size_t>(static_cast<size_t>(n));
  const int err = WSAGetLastError();
  if (WouldBlock(err)) return std::optional<size_t>();
  if (err == WSAESHUTDOWN || err == WSAECONNABORTED) return std::optional<size_t>(0);
  return std::unexpected(SockError("read", "", err));
}

Result<std::vector<size_t>> WaitReadable(std::span<Socket* const> sockets, Deadline deadline) {
  std::vector<WSAPOLLFD> fds(sockets.size());
  for (size_t i = 0; i < sockets.size(); ++i) fds[i] = {S(*sockets[i]), POLLRDNORM, 0};
  for (;;) {
    int ms = -1;
    if (deadline != Deadline::max()) {
      ms = Remaining(deadline);
      if (ms < 0) return std::vector<size_t>();
    }
    int r = WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), ms);
    if (r < 0) return std::unexpected(SockError("poll", ""));
    std::vector<size_t> ready;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents != 0) ready.push_back(i);
    }
    if (!ready.empty() || deadline != Deadline::max()) return ready;
  }
}

// No socketpair on Windows: two ends of a loopback connection.
Result<std::pair<Socket, Socket>> SocketPair() {
  auto listener = ListenLoopback(0);
  if (!listener) return std::unexpected(listener.error());
  auto port = LocalPort(*listener);
  if (!port) return std::unexpected(port.error());
  auto a = ConnectLoopback(*port, std::chrono::steady_clock::now() + std::chrono::seconds(5));
  if (!a) return std::unexpected(a.error());
  auto b = Accept(*listener);
  if (!b) return std::unexpected(b.error());
  // Any local program may connect to the listener: the accepted end must be ours.
  sockaddr_in mine = {}, peer = {};
  int len = sizeof mine, peer_len = sizeof peer;
  if (getsockname(S(*a), reinterpret_cast<sockaddr*>(&mine), &len) != 0 ||
      getpeername(S(*b), reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0 ||
      mine.sin_port != peer.sin_port) {
    return Fail("socketpair: another program connected first");
  }
  return std::pair<Socket, Socket>(std::move(*a), std::move(*b));
}

}  // namespace quillmark::platform
