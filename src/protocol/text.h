// The text rules both sides apply to what a hook or a device brings: no control
// characters, valid UTF-8, a limit in code points.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quillmark::protocol {

// Control characters become spaces, invalid bytes U+FFFD, ends trimmed, cut to limit
// code points without a marker.
std::string Clean(std::string_view text, size_t limit);

// Like Clean but keeps line feeds and tabs, drops carriage returns, and marks a cut with "…".
std::string CleanContent(std::string_view text, size_t limit);

}  // namespace quillmark::protocol
