// Client addresses as the service's limits see them: networks, trusted proxies, loopback.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quillmark::server {

// An address block: "192.0.2.0/24", "2001:db8::/32", or one address (all its bits).
struct Cidr {
  std::string text;                 // as configured, for messages
  std::vector<unsigned char> bytes;  // 4 or 16
  int prefix = 0;
};

Result<Cidr> ParseCidr(std::string_view text);
// Whether address (an IPv4 or IPv6 literal; an IPv4-mapped IPv6 one counts as IPv4) is in
// one of blocks.
bool InAny(std::string_view address, const std::vector<Cidr>& blocks);

// The key one client's limits are counted under: its /24 for IPv4, its /64 for IPv6 (one
// subscriber's share), capped in length. Text that is no address is its own key.
std::string ClientNetwork(std::string_view address);

// Whether host is an IP literal on loopback, or a name that resolves to loopback
// addresses only. A name is looked up, never judged by how it is spelled.
bool IsLoopbackHost(const std::string& host);

}  // namespace quillmark::server
