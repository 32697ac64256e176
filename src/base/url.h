// Absolute URLs taken apart, for checks on addresses that come from settings or from a
// web page. Only URLs with an authority ("scheme://host...") are accepted.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillmark {

struct URLParts {
  std::string scheme;  // lower case
  bool has_userinfo = false;
  std::string host;  // without brackets around an IPv6 address; as written otherwise
  std::string port;  // digits, or empty
  std::string path;  // from the first "/" after the authority; may be empty
  std::optional<std::string> query;     // after "?", even when empty
  std::optional<std::string> fragment;  // after "#", even when empty

  // "scheme://host[:port]", brackets put back around an IPv6 host.
  std::string Origin() const;
};

// Nothing when the text is not such a URL: a bad scheme, no "//", a malformed host or
// port, or a control character or blank anywhere.
std::optional<URLParts> SplitURL(std::string_view url);

// Percent-encodes every byte but letters, digits, "-._~" and those in also_keep.
std::string PercentEncode(std::string_view text, std::string_view also_keep = "");

}  // namespace quillmark
