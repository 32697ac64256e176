// Reading JSON members the way the agents' payloads need: invalid UTF-8 reads as
// U+FFFD, member names match without regard to case, null leaves a field alone and
// a member of the wrong type fails the decoding.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace quillmark {

// Lone surrogates in escapes read as U+FFFD (see RepairLoneSurrogates).
std::optional<nlohmann::json> ParseJSON(std::string_view text);

// Rewrites every "\uD800"–"\uDFFF" escape that is not half of a high-low pair as
// "\uFFFD", in place (the text keeps its length); true when anything changed. Such
// halves come from JavaScript writers that cut a string inside a pair (half an emoji);
// strict decoders refuse the whole document for them.
bool RepairLoneSurrogates(std::string& json);

// The member named key: an exact match first, else one that differs only in case.
const nlohmann::json* FindMember(const nlohmann::json& object, std::string_view key);

// Absent or null: out is left as it is. Wrong type: an error naming the key.
[[nodiscard]] Status ReadString(const nlohmann::json& object, std::string_view key, std::string& out);
[[nodiscard]] Status ReadBool(const nlohmann::json& object, std::string_view key, bool& out);
// An integer literal within range; a fraction, an exponent or an overflow fails.
[[nodiscard]] Status ReadInt64(const nlohmann::json& object, std::string_view key, int64_t& out);

}  // namespace quillmark
