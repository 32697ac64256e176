// Reading one hook payload from a stream, with a hard size bound.
#pragma once

#include <cstddef>
#include <istream>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace quillmark {

inline constexpr int kHookPayloadLimitMiB = 16;
inline constexpr size_t kHookPayloadLimit = size_t{kHookPayloadLimitMiB} << 20;

// Reads at most 16 MiB + 1 byte and decodes the first JSON value there; whatever follows
// that value is ignored. Invalid UTF-8 in strings reads as U+FFFD. A value that the input
// ends inside (cut at the limit, or truncated) fails with "hook payload 超过 16 MiB
// 上限,已丢弃"; empty input fails with "empty hook payload", other syntax errors with
// the parser's text.
Result<nlohmann::json> DecodeHookPayload(std::istream& in);
Result<nlohmann::json> DecodeHookPayload(std::string_view in);

// The payload decoded as a record: it must be an object, or null (which leaves every
// field empty, as decoding into a record does).
Result<nlohmann::json> DecodeHookRecord(std::istream& in);
Result<nlohmann::json> DecodeHookRecord(std::string_view in);

}  // namespace quillmark
