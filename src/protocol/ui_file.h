// ui.json in the run directory: the address of the running instance's browser shell and
// its per-start token. The shell writes it (owner-only) and removes it at exit; the
// command line finds the instance through it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillmark::protocol {

inline constexpr std::string_view kUIFile = "ui.json";

struct UIAddress {
  std::string url;    // "http://127.0.0.1:PORT/": the page, which opens nothing by itself
  std::string token;  // the command line's bearer token; never in an address
};

// {"token":…,"url":…} and a line feed.
std::string EncodeUIAddress(const UIAddress& a);

// A member that is missing or not a string reads as empty; nothing when the text is not
// a JSON object.
std::optional<UIAddress> DecodeUIAddress(std::string_view text);

}  // namespace quillmark::protocol
