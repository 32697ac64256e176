// Loopback TCP with deadlines.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/error.h"

namespace quillmark::platform {

using Deadline = std::chrono::steady_clock::time_point;

class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Socket& operator=(Socket&& o) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void Close();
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

}  // namespace quillmark::platform
