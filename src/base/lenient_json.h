// Tolerant reading of optional payload members.
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quillmark {

// The members of a JSON object with numbers as floating point (of duplicate keys the
// last wins); nothing for empty text or text that is not a JSON object.
std::optional<nlohmann::json> LenientObject(std::string_view text);

}  // namespace quillmark
