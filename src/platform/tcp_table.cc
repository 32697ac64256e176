/*
 * Turns the text of a Linux TCP table into rows and answers who owns the listener on a port. Scan
 * splits the text into lines and fields, parses them with the strict helpers above it and hands
 * each readable row to a callback. A caller can filter those rows with ListensForLoopback and feed
 * the uids to a ListenerOwner, which yields an owner only if all of them agree.
 */
#include "platform/tcp_table.h"

#include <cstring>
#include <string>

namespace quillmark::platform::tcp_table {
namespace {

// Eight digits at most fill the 32 bits exactly, so the shift loses nothing. "1F90" builds up as
// 1, 31, 505, 8080.
bool ParseHex(std::string_view s, uint32_t* out) {
  if (s.empty() || s.size() > 8) return false;
  uint32_t v = 0;
  for (char c : s) {
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                   : -1;
    if (d < 0) return false;
    v = (v << 4) | static_cast<uint32_t>(d);
  }
  *out = v;
  return true;
}

// "0100007F:1F90", or 32 hex digits before the colon for IPv6.
bool ParseAddress(std::string_view s, size_t words, uint32_t* addr, uint32_t* port) {
  auto colon = s.find(':');
  // A missing colon (npos) fails here too, and the fixed position keeps the substr calls below in
  // range.
  if (colon != words * 8) return false;
  for (size_t i = 0; i < words; ++i) {
    if (!ParseHex(s.substr(i * 8, 8), &addr[i])) return false;
  }
  return ParseHex(s.substr(colon + 1), port);
}

// Ten digits cannot overflow the 64-bit sum, so one range check after the loop is enough.
bool ParseDecimal(std::string_view s, uint32_t* out) {
  if (s.empty() || s.size() > 10) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > UINT32_MAX) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// A word of an address as the kernel prints it: its bytes as they lie in memory.
uint32_t Word(unsigned char a, unsigned char b, unsigned char c, unsigned char d) {
  // On a little-endian machine 127, 0, 0, 1 becomes 0x0100007F, the value ParseHex gets from
  // "0100007F".
  const unsigned char bytes[4] = {a, b, c, d};
  uint32_t w = 0;
  std::memcpy(&w, bytes, sizeof w);
  return w;
}

}  // namespace

void Scan(std::string_view text, size_t words, const std::function<bool(const Row&)>& row) {
  std::string_view rest = text;
  bool first = true;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (first) {  // the column names
      first = false;
      continue;
    }
    // Pairs joined by a colon, such as tx_queue:rx_queue, count as one field, which puts the uid
    // at index 7. Anything after it is left unread.
    std::string_view fields[8];
    size_t n = 0;
    while (n < 8) {
      auto start = line.find_first_not_of(' ');
      if (start == std::string_view::npos) break;
      line.remove_prefix(start);
      auto end = line.find(' ');
      fields[n++] = line.substr(0, end);
      line = end == std::string_view::npos ? std::string_view() : line.substr(end);
    }
    if (n < 8) continue;
    // A fresh Row per line keeps the three unused address words zero when words is 1.
    Row r;
    if (!ParseAddress(fields[1], words, r.local, &r.local_port) ||
        !ParseAddress(fields[2], words, r.remote, &r.remote_port) ||
        !ParseHex(fields[3], &r.state) || !ParseDecimal(fields[7], &r.uid)) {
      continue;
    }
    if (!row(r)) break;
  }
}

bool ListensForLoopback(const Row& r, uint16_t port, size_t words) {
  if (r.state != kListen || r.local_port != port) return false;
  const uint32_t loopback = Word(127, 0, 0, 1);
  if (words == 1) return r.local[0] == loopback || r.local[0] == 0;
  const bool any = r.local[0] == 0 && r.local[1] == 0 && r.local[2] == 0 && r.local[3] == 0;
  const bool mapped = r.local[0] == 0 && r.local[1] == 0 && r.local[2] == Word(0, 0, 0xff, 0xff) &&
                      r.local[3] == loopback;  // ::ffff:127.0.0.1
  return any || mapped;
}

void ListenerOwner::Take(uint32_t uid) {
  // Once set, several_ stays set: 7, 8, 8 is still an error although the last two agree.
  if (owner_ && *owner_ != uid) several_ = true;
  owner_ = uid;
}

Result<uint32_t> ListenerOwner::Owner(uint16_t port) const {
  // Tested first, because owner_ then holds merely the last uid taken.
  if (several_) return Fail("several users listen on port " + std::to_string(port));
  if (!owner_) return Fail("nothing listens on port " + std::to_string(port));
  return *owner_;
}

}  // namespace quillmark::platform::tcp_table
