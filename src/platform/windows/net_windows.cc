// Loopback sockets on Windows (Winsock 2). Sockets are kept non-blocking where a
// deadline applies and waited on with WSAPoll. A listener's Shutdown does not wake a
// blocked accept on Windows, so Accept waits in short slices and looks for it.
// winsock2.h before windows.h, which would bring the old winsock.h.
#include <winsock2.h>

#include <afunix.h>
#include <windows.h>
#include <ws2tcpip.h>
// After windows.h.
#include <iphlpapi.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "platform/net.h"
#include "platform/tcp_table.h"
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

namespace {

// Host user 0 under Wine, kept apart from the 0 of a token that cannot be read (and
// from the endpoint's unknown peer, UINT32_MAX).
constexpr uint32_t kHostRoot = 0xfffffffeu;

// A user's SID folded into the 32 bits the interface names users by (FNV-1a): the same
// for the same user, another user's equal only by a 1 in 2^32 chance.
uint32_t FoldSid(PSID sid) {
  uint32_t h = 2166136261u;
  const auto* p = static_cast<const unsigned char*>(sid);
  for (DWORD i = 0, n = GetLengthSid(sid); i < n; ++i) h = (h ^ p[i]) * 16777619u;
  return h == 0 ? 1 : h;  // 0 is kept for a token that cannot be read
}

Result<uint32_t> TokenUserID(HANDLE process) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &token)) {
    return std::unexpected(WinError("OpenProcessToken", ""));
  }
  alignas(TOKEN_USER) unsigned char buf[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  DWORD len = 0;
  const bool got = GetTokenInformation(token, TokenUser, buf, sizeof buf, &len);
  const DWORD err = GetLastError();
  CloseHandle(token);
  if (!got) return std::unexpected(WinError("GetTokenInformation", "TokenUser", err));
  return FoldSid(reinterpret_cast<TOKEN_USER*>(buf)->User.Sid);
}

// The user a process runs as; an error when it cannot be opened (another user's
// process usually cannot be).
Result<uint32_t> ProcessUserID(DWORD pid) {
  if (pid == GetCurrentProcessId()) return EffectiveUserID();
  HANDLE p = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!p) return std::unexpected(WinError("OpenProcess", std::to_string(pid)));
  auto uid = TokenUserID(p);
  CloseHandle(p);
  return uid;
}

// The kernel's TCP table of one family and kind, with owning process ids.
Result<std::vector<unsigned char>> TcpTable(ULONG family, TCP_TABLE_CLASS kind) {
  std::vector<unsigned char> buf(16 << 10);
  for (int tries = 0; tries < 8; ++tries) {
    DWORD size = static_cast<DWORD>(buf.size());
    const DWORD r = GetExtendedTcpTable(buf.data(), &size, FALSE, family, kind, 0);
    if (r == NO_ERROR) return buf;
    if (r != ERROR_INSUFFICIENT_BUFFER) {
      return std::unexpected(WinError("GetExtendedTcpTable", "", r));
    }
    buf.resize(size + (4 << 10));  // room for connections opened meanwhile
  }
  return Fail("GetExtendedTcpTable: table keeps growing");
}

// Wine's TCP table names no owning processes (every pid is 0), and its Windows users
// are not the host's: under Wine, owners come from the host kernel's own tables, read
// through Wine's view of the host's files.
bool UnderWine() {
  static const bool wine =
      GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
  return wine;
}

Result<std::string> ReadHostFile(const char* path) {
  std::wstring name = L"\\\\?\\unix" + Wide(path);
  std::replace(name.begin() + 8, name.end(), L'/', L'\\');
  HANDLE h = CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(WinError("open", path));
  // Reads large enough for the whole table at once.
  std::string text;
  size_t used = 0;
  DWORD n = 0;
  do {
    used += n;
    text.resize(used + (256 << 10));
  } while (::ReadFile(h, text.data() + used, static_cast<DWORD>(text.size() - used), &n, nullptr) &&
           n > 0);
  CloseHandle(h);
  text.resize(used);
  return text;
}

// The Wine server opens the host's files for its processes and runs as their user.
uint32_t HostUserID() {
  auto status = ReadHostFile("/proc/self/status");
  if (!status) return 0;
  const auto at = status->find("\nUid:");
  if (at == std::string::npos) return 0;
  unsigned real = 0, effective = 0;
  if (std::sscanf(status->c_str() + at + 5, "%u %u", &real, &effective) != 2) return 0;
  return effective == 0 ? kHostRoot : effective;
}

// Calls row for each row of the host's table (see tcp_table::Scan).
Status ScanHostTcp(const char* path, size_t words,
                   const std::function<bool(const tcp_table::Row&)>& row) {
  auto text = ReadHostFile(path);
  if (!text) return std::unexpected(text.error());
  tcp_table::Scan(*text, words, row);
  return Ok();
}

Result<uint32_t> HostPeerUserID(const sockaddr_in& me, const sockaddr_in& peer) {
  std::optional<uint32_t> uid;
  auto scanned = ScanHostTcp("/proc/net/tcp", 1, [&](const tcp_table::Row& r) {
    if (r.local[0] == peer.sin_addr.s_addr && r.local_port == ntohs(peer.sin_port) &&
        r.remote[0] == me.sin_addr.s_addr && r.remote_port == ntohs(me.sin_port) &&
        r.state != tcp_table::kListen) {
      uid = r.uid;
      return false;
    }
    return true;
  });
  if (!scanned) return std::unexpected(scanned.error());
  if (!uid) return Fail("peer not found in /proc/net/tcp");
  return *uid == 0 ? kHostRoot : *uid;
}

Result<uint32_t> HostListenerUserID(uint16_t port) {
  tcp_table::ListenerOwner owner;
  bool found = false;
  auto take = [&](const tcp_table::Row& r) {
    owner.Take(r.uid == 0 ? kHostRoot : r.uid);
    found = true;
  };
  auto v4 = ScanHostTcp("/proc/net/tcp", 1, [&](const tcp_table::Row& r) {
    if (tcp_table::ListensForLoopback(r, port, 1)) take(r);
    return true;
  });
  if (!v4) return std::unexpected(v4.error());
  // The host (Linux) lets no other user's listener on every IPv6 address share the port
  // with one on 127.0.0.1 or every IPv4 address: IPv6 needs asking only when none is
  // there, which spares a read of the table (slow on some kernels).
  if (!found) {
    (void)ScanHostTcp("/proc/net/tcp6", 4, [&](const tcp_table::Row& r) {
      if (tcp_table::ListensForLoopback(r, port, 4)) take(r);
      return true;
    });
  }
  return owner.Owner(port);
}

}  // namespace

uint32_t EffectiveUserID() {
  static const uint32_t uid = [] {
    if (UnderWine()) return HostUserID();
    auto u = TokenUserID(GetCurrentProcess());
    return u ? *u : 0u;  // matches no other process's user
  }();
  return uid;
}

Result<uint32_t> PeerUserID(int fd) {
  const SOCKET s = static_cast<SOCKET>(static_cast<unsigned>(fd));
  sockaddr_storage ours = {};
  int len = sizeof ours;
  if (getsockname(s, reinterpret_cast<sockaddr*>(&ours), &len) != 0) {
    return std::unexpected(SockError("getsockname", ""));
  }
  if (ours.ss_family == AF_UNIX) {
    ULONG pid = 0;
    DWORD got = 0;
    if (WSAIoctl(s, SIO_AF_UNIX_GETPEERPID, nullptr, 0, &pid, sizeof pid, &got, nullptr, nullptr) !=
        0) {
      return std::unexpected(SockError("ioctl", "SIO_AF_UNIX_GETPEERPID"));
    }
    return ProcessUserID(pid);
  }
  if (ours.ss_family != AF_INET) return Fail("peer of this kind of socket cannot be told");
  sockaddr_in peer = {};
  len = sizeof peer;
  if (getpeername(s, reinterpret_cast<sockaddr*>(&peer), &len) != 0) {
    return std::unexpected(SockError("getpeername", ""));
  }
  const auto& me = reinterpret_cast<const sockaddr_in&>(ours);
  if (UnderWine()) return HostPeerUserID(me, peer);
  auto table = TcpTable(AF_INET, TCP_TABLE_OWNER_PID_CONNECTIONS);
  if (!table) return std::unexpected(table.error());
  const auto* t = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(table->data());
  // The peer's own socket: its local end is our remote one, and back.
  for (DWORD i = 0; i < t->dwNumEntries; ++i) {
    const auto& r = t->table[i];
    if (r.dwLocalAddr == peer.sin_addr.s_addr && (r.dwLocalPort & 0xffff) == peer.sin_port &&
        r.dwRemoteAddr == me.sin_addr.s_addr && (r.dwRemotePort & 0xffff) == me.sin_port &&
        r.dwState != MIB_TCP_STATE_LISTEN) {
      return ProcessUserID(r.dwOwningPid);
    }
  }
  return Fail("peer not found in the TCP table");
}

Result<uint32_t> LoopbackListenerUserID(uint16_t port) {
  if (UnderWine()) return HostListenerUserID(port);
  const uint16_t want = htons(port);
  std::optional<uint32_t> owner;
  bool several = false;
  auto take = [&](DWORD pid) -> Status {
    auto uid = ProcessUserID(pid);
    if (!uid) return std::unexpected(uid.error());
    if (owner && *owner != *uid) several = true;
    owner = *uid;
    return Ok();
  };
  auto v4 = TcpTable(AF_INET, TCP_TABLE_OWNER_PID_LISTENER);
  if (!v4) return std::unexpected(v4.error());
  const auto* t4 = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(v4->data());
  for (DWORD i = 0; i < t4->dwNumEntries; ++i) {
    const auto& r = t4->table[i];
    if ((r.dwLocalPort & 0xffff) == want &&
        (r.dwLocalAddr == htonl(INADDR_LOOPBACK) || r.dwLocalAddr == INADDR_ANY)) {
      if (auto s = take(r.dwOwningPid); !s) return std::unexpected(s.error());
    }
  }
  // A dual-stack listener on every IPv6 address takes IPv4 connections too; the table
  // may be missing when IPv6 is off.
  if (auto v6 = TcpTable(AF_INET6, TCP_TABLE_OWNER_PID_LISTENER)) {
    const auto* t6 = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(v6->data());
    static constexpr UCHAR kAny[16] = {};
    for (DWORD i = 0; i < t6->dwNumEntries; ++i) {
      const auto& r = t6->table[i];
      if ((r.dwLocalPort & 0xffff) == want && std::memcmp(r.ucLocalAddr, kAny, 16) == 0) {
        if (auto s = take(r.dwOwningPid); !s) return std::unexpected(s.error());
      }
    }
  }
  if (several) return Fail("several users listen on port " + std::to_string(port));
  if (!owner) return Fail("nothing listens on port " + std::to_string(port));
  return *owner;
}

}  // namespace quillmark::platform
