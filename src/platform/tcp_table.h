// Linux's TCP tables as it prints them in /proc/net/tcp and tcp6: read directly on Linux
// where sock_diag does not answer, and through Wine's view of the host on Windows, whose
// own table has no owners there. Text in, rows out: no system call here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "base/error.h"

namespace quillmark::platform::tcp_table {

// One row: the addresses as the kernel prints them (each 32-bit word of the address as it
// lies in memory, the port in host order), the state and the owner.
struct Row {
  uint32_t local[4] = {};
  uint32_t local_port = 0;
  uint32_t remote[4] = {};
  uint32_t remote_port = 0;
  uint32_t state = 0;
  uint32_t uid = 0;
};

inline constexpr uint32_t kListen = 0x0A;

// Calls row for each row of a table's text; a row it cannot read is skipped. words: 1 for
// tcp, 4 for tcp6. Stops early when row returns false.
void Scan(std::string_view text, size_t words, const std::function<bool(const Row&)>& row);

// Whether r listens on port where a connection to 127.0.0.1 reaches it: 127.0.0.1 or every
// address in tcp (words 1), ::ffff:127.0.0.1 or every address in tcp6 (words 4).
bool ListensForLoopback(const Row& r, uint16_t port, size_t words);

// The owner of a port's listeners, taken one at a time: several users are an error, as
// is nobody.
class ListenerOwner {
 public:
  void Take(uint32_t uid);
  Result<uint32_t> Owner(uint16_t port) const;

 private:
  std::optional<uint32_t> owner_;
  bool several_ = false;
};

}  // namespace quillmark::platform::tcp_table
