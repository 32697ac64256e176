// RFC 3339 times with up to nine fractional digits, trailing zeros dropped
// (2026-01-02T03:04:05Z, 2026-01-02T03:04:05.5Z).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quillmark {

using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

// The zero time of the stored formats, 0001-01-01T00:00:00Z, which lies outside
// what a nanosecond clock can count; times that far out are otherwise refused.
inline constexpr Time kZeroTime = Time::min();

inline Time Now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(
    std::chrono::system_clock::now()); }

// offset_seconds is the zone offset to print the time in; 0 prints "Z".
std::string FormatRFC3339(Time t, int offset_seconds = 0);

struct ZonedTime {
  Time time;               // the instant
  int offset_seconds = 0;  // the zone offset it was written with
};

Result<ZonedTime> ParseRFC3339(std::string_view text);

}  // namespace quillmark
