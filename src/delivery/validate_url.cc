#include <cctype>
#include <optional>

#include "delivery/preferences.h"

namespace quillmark::delivery {

namespace {

bool IsDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool ValidScheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return false;
    }
  }
  return true;
}

// Characters a URL host may hold as they are (non-ASCII bytes included); anything else,
// percent escapes too, makes the address unusable as a service address.
bool ValidHostName(std::string_view host) {
  static constexpr std::string_view kAllowed = "-_.~!$&'()*+,;=<>\"";
  for (char c : host) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x80 || std::isalnum(b) || kAllowed.find(c) != std::string_view::npos) continue;
    return false;
  }
  return true;
}

// The host name without port and brackets; nothing when the authority does not parse.
std::optional<std::string_view> HostName(std::string_view authority) {
  std::string_view host, port;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    port = authority.substr(close + 1);
    if (!port.empty() && !port.starts_with(':')) return std::nullopt;
    for (char c : host) {
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.')
        return std::nullopt;
    }
  } else {
    const auto colon = authority.rfind(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon);
    if (!ValidHostName(host)) return std::nullopt;
  }
  if (!port.empty() && !IsDigits(port.substr(1))) return std::nullopt;
  return host;
}

}  // namespace

Status ValidateURL(std::string_view address, bool allow_loopback_http) {
  auto shape = [] { return Fail(kURLShapeMessage); };
  for (char c : address) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return shape();
  }
  const auto colon = address.find(':');
  if (colon == std::string_view::npos || !ValidScheme(address.substr(0, colon))) return shape();
  std::string scheme(address.substr(0, colon));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

  std::string_view rest = address.substr(colon + 1);
  // Even an empty query or fragment ("https://host?") would end up inside every request URL.
  if (rest.find_first_of("?#") != std::string_view::npos) return shape();
  if (!rest.starts_with("//")) return shape();
  rest.remove_prefix(2);
  const auto slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? "" : rest.substr(slash);
  if (path != "" && path != "/") return shape();
  if (authority.find('@') != std::string_view::npos) return shape();
  const auto host = HostName(authority);
  if (!host || host->empty()) return shape();

  if (scheme == "https") return Ok();
  if (allow_loopback_http && scheme == "http" &&
      (*host == "127.0.0.1" || *host == "localhost" || *host == "::1")) {
    return Ok();
  }
  return Fail(kURLSchemeMessage);
}

}  // namespace quillmark::delivery
