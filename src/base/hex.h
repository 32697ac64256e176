#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillmark {

// Lowercase, high nibble first.
std::string HexEncode(std::string_view bytes);

// Accepts either case; nothing for odd lengths or non-hex characters.
std::optional<std::string> HexDecode(std::string_view hex);

// Compares in time that does not depend on where the first difference lies;
// inputs of different length differ at once.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace quillmark
