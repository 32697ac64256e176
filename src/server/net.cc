/*
 * Turns address text into raw bytes that can be compared by prefix or cut to a network. One
 * parsing helper folds IPv4-mapped IPv6 into IPv4, so blocks and the addresses tested against them
 * take the same form. Text that does not parse is an error for a block and no match in a lookup,
 * while the loopback check tries to resolve it as a name.
 */
#include "server/net.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <charconv>

namespace quillmark::server {

namespace ip = boost::asio::ip;

namespace {

// Longer keys are cut: a limiter keyed on whatever a client sends must not grow with it.
constexpr size_t kMaxKey = 64;

std::optional<ip::address> Parse(std::string_view text) {
  boost::system::error_code ec;
  auto a = ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return ip::address(ip::make_address_v4(ip::v4_mapped, a.to_v6()));
  }
  return a;
}

std::vector<unsigned char> Bytes(const ip::address& a) {
  if (a.is_v4()) {
    const auto b = a.to_v4().to_bytes();
    return {b.begin(), b.end()};
  }
  const auto b = a.to_v6().to_bytes();
  return {b.begin(), b.end()};
}

bool Matches(const std::vector<unsigned char>& address, const Cidr& block) {
  if (address.size() != block.bytes.size()) return false;
  int bits = block.prefix;
  for (size_t i = 0; i < address.size() && bits > 0; ++i, bits -= 8) {
    // For a /20 the first two bytes compare whole, the third has 4 bits left and so the mask 0xf0,
    // and the loop ends before the fourth. A /0 compares nothing and matches its whole family.
    const unsigned mask = bits >= 8 ? 0xffu : (0xffu << (8 - bits)) & 0xffu;
    if ((address[i] & mask) != (block.bytes[i] & mask)) return false;
  }
  return true;
}

}  // namespace

Result<Cidr> ParseCidr(std::string_view text) {
  const auto slash = text.find('/');
  const auto a = Parse(text.substr(0, slash));
  if (!a) return Fail("not an address or CIDR block: " + std::string(text));
  Cidr c{std::string(text), Bytes(*a), 0};
  const int bits = static_cast<int>(c.bytes.size()) * 8;
  c.prefix = bits;
  if (slash != std::string_view::npos) {
    const auto p = text.substr(slash + 1);
    int prefix = -1;
    const auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), prefix);
    // from_chars stops at the first non-digit, so the end check refuses "24x". A mapped block was
    // folded to 4 bytes, so its prefix may not exceed 32.
    if (ec != std::errc() || end != p.data() + p.size() || prefix < 0 || prefix > bits) {
      return Fail("bad prefix length in " + std::string(text));
    }
    c.prefix = prefix;
  }
  return c;
}

bool InAny(std::string_view address, const std::vector<Cidr>& blocks) {
  const auto a = Parse(address);
  if (!a) return false;
  const auto bytes = Bytes(*a);
  for (const auto& b : blocks) {
    if (Matches(bytes, b)) return true;
  }
  return false;
}

std::string ClientNetwork(std::string_view address) {
  const auto a = Parse(address);
  if (!a) return std::string(address.substr(0, kMaxKey));
  auto bytes = Bytes(*a);
  if (a->is_v4()) {
    bytes[3] = 0;
    return ip::address_v4(ip::address_v4::bytes_type{bytes[0], bytes[1], bytes[2], 0})
               .to_string() + "/24";
  }
  ip::address_v6::bytes_type b{};
  // Eight bytes make the /64; the rest of b stays zero, so hosts of one network share a key.
  std::copy(bytes.begin(), bytes.begin() + 8, b.begin());
  return ip::address_v6(b).to_string() + "/64";
}

bool IsLoopbackHost(const std::string& host) {
  std::string h = host;
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (const auto a = Parse(h)) return a->is_loopback();
  if (h.empty()) return false;
  boost::asio::io_context ioc;
  ip::tcp::resolver resolver(ioc);
  boost::system::error_code ec;
  const auto results = resolver.resolve(h, "", ec);
  if (ec || results.empty()) return false;
  for (const auto& r : results) {
    auto a = r.endpoint().address();
    // Resolver results did not pass through Parse, so mapped ones are folded here before the
    // loopback test.
    if (a.is_v6() && a.to_v6().is_v4_mapped()) a = ip::make_address_v4(ip::v4_mapped, a.to_v6());
    if (!a.is_loopback()) return false;
  }
  return true;
}

}  // namespace quillmark::server
