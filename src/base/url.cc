/*
 * Splits an absolute URL into its parts, puts its origin back together, and percent-encodes text.
 * SplitURL takes the scheme first, then cuts fragment and query off the end, then the path, and
 * last takes the authority apart. Each cut narrows the view that the next one searches, so the
 * order decides which delimiter counts.
 */
#include "base/url.h"

#include <cctype>

namespace quillmark {

namespace {

bool ValidScheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return false;
    }
  }
  return true;
}

// True for empty text, so a bare colon after the host passes and leaves the port empty.
bool AllDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::string URLParts::Origin() const {
  std::string out = scheme + "://";
  // host is stored without brackets, so a colon in it calls for them: ::1 with port 80 gives
  // [::1]:80.
  out += host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (!port.empty()) out += ":" + port;
  return out;
}

std::optional<URLParts> SplitURL(std::string_view url) {
  for (char c : url) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7f) return std::nullopt;
  }
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || !ValidScheme(url.substr(0, colon))) return std::nullopt;
  URLParts u;
  for (char c : url.substr(0, colon)) {
    u.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  std::string_view rest = url.substr(colon + 1);
  // Turns away host:80/x, where host reads as a valid scheme.
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);

  // The fragment goes first because a ? after # belongs to it, and both go before the path search
  // so that a / in them is not taken for its start.
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (const auto mark = rest.find('?'); mark != std::string_view::npos) {
    u.query = std::string(rest.substr(mark + 1));
    rest = rest.substr(0, mark);
  }
  const auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos) u.path = std::string(rest.substr(slash));

  // The last @ counts, so a@b@host yields host.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    u.has_userinfo = true;
    authority = authority.substr(at + 1);
  }
  std::string_view host = authority, port;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // For [::1]:80, close is 4, so host is the three characters from 1 and port is :80.
    host = authority.substr(1, close - 1);
    port = authority.substr(close + 1);
    if (!port.empty() && !port.starts_with(':')) return std::nullopt;
    for (char c : host) {
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return std::nullopt;
    }
  } else if (const auto c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c);
  }
  if (!port.empty()) {
    port.remove_prefix(1);
    if (!AllDigits(port)) return std::nullopt;
  }
  for (char c : host) {
    if (c == '[' || c == ']' || c == '@' || c == '\\') return std::nullopt;
  }
  u.host = std::string(host);
  u.port = std::string(port);
  return u;
}

std::string PercentEncode(std::string_view text, std::string_view also_keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    // A % is encoded too unless also_keep has it, so text that is already encoded gets encoded
    // again.
    if (std::isalnum(b) || std::string_view("-._~").find(c) != std::string_view::npos ||
        also_keep.find(c) != std::string_view::npos) {
      out += c;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

}  // namespace quillmark
