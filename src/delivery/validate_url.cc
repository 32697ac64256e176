#include "delivery/validate_url.h"

#include <cctype>

#include "base/url.h"

namespace quillmark::delivery {

namespace {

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

}  // namespace

Status ValidateURL(std::string_view address, bool allow_loopback_http) {
  auto shape = [] { return Fail(kURLShapeMessage); };
  auto u = SplitURL(address);
  // Even an empty query or fragment ("https://host?") would end up inside every request URL.
  if (!u || u->query || u->fragment || u->has_userinfo) return shape();
  if (u->path != "" && u->path != "/") return shape();
  // An IPv6 address was checked when it was taken apart; a name is checked here.
  if (u->host.empty() || (u->host.find(':') == std::string::npos && !ValidHostName(u->host))) {
    return shape();
  }
  if (u->scheme == "https") return Ok();
  if (allow_loopback_http && u->scheme == "http" &&
      (u->host == "127.0.0.1" || u->host == "localhost" || u->host == "::1")) {
    return Ok();
  }
  return Fail(kURLSchemeMessage);
}

}  // namespace quillmark::delivery
