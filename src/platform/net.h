// Loopback TCP and Unix domain sockets, with deadlines.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace quillmark::platform {

using Deadline = std::chrono::steady_clock::time_point;

// The message of an operation whose deadline passed.
inline constexpr std::string_view kTimedOut = "timed out";

class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Socket& operator=(Socket&& o) noexcept {
    if (this != &o) {
      Close();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { Close(); }

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void Close();
  // Gives the descriptor up: the caller closes it.
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Wakes a thread blocked in Accept or Recv on this socket.
  void Shutdown();

 private:
  int fd_ = -1;
};

Result<Socket> ConnectLoopback(uint16_t port, Deadline deadline);
// Sends a and then b, as one write where possible.
[[nodiscard]] Status SendAll(Socket& s, std::string_view a, std::string_view b, Deadline deadline);
// Returns 0 at end of stream.
Result<size_t> Recv(Socket& s, char* buf, size_t len, Deadline deadline);

// Listens on 127.0.0.1:port (0 picks a free port).
Result<Socket> ListenLoopback(uint16_t port);
Result<uint16_t> LocalPort(const Socket& s);
// Blocks until a connection arrives or the listener is shut down.
Result<Socket> Accept(Socket& listener);

// Unix domain sockets: reachable only by those who may enter the folder holding them.
// Paths longer than the socket address allows are reached through the folder's handle.
// Listens at path, which must not exist yet. The listener never blocks: see TryAccept.
Result<Socket> ListenUnix(const std::string& path);
// Retries while the listener's queue is full, until the deadline.
Result<Socket> ConnectUnix(const std::string& path, Deadline deadline);

// A waiting connection (which never blocks), or nothing when none waits.
Result<std::optional<Socket>> TryAccept(Socket& listener);
// What can be read without waiting: nothing when no data waits, 0 at end of stream.
Result<std::optional<size_t>> TryRecv(Socket& s, char* buf, size_t len);
// Waits until some of the sockets can be read without blocking (data, end of stream or
// an error) or the deadline passes (Deadline::max() waits for ever). The indexes of the
// sockets that can; none when the deadline passed.
Result<std::vector<size_t>> WaitReadable(std::span<Socket* const> sockets, Deadline deadline);
// Two connected sockets: a byte sent on one wakes a thread waiting on the other.
Result<std::pair<Socket, Socket>> SocketPair();

// Who is at the other end of a connected socket, by the descriptor so that sockets of
// other libraries can ask too: the peer's credentials for a Unix socket, the owner of the
// peer's own socket in the kernel's table for a loopback TCP connection. An error when
// it cannot be told (e.g. the peer has already gone).
Result<uint32_t> PeerUserID(int fd);
// The owner of what listens on the TCP port at 127.0.0.1 (a listener on every address
// included); an error when none does, or when listeners of several users would.
Result<uint32_t> LoopbackListenerUserID(uint16_t port);
// The user this process runs as, as the kernel's tables name it.
uint32_t EffectiveUserID();

}  // namespace quillmark::platform
