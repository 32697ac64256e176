// Release version numbers: "1.2.3", "1.2.3.4", either with a "-label" for a pre-release
// and one leading "v" allowed.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quillmark::updater {

// The version syntax without anchors, for patterns that find versions inside text.
inline constexpr std::string_view kVersionPattern =
    R"((\d+)\.(\d+)\.(\d+)(?:\.(\d+))?(?:-([A-Za-z0-9.-]+))?)";

struct Version {
  std::array<uint64_t, 4> numbers{};  // a missing fourth is 0
  std::string label;                  // the pre-release label, empty for a release
};

// Fails with "invalid version".
Result<Version> ParseVersion(std::string_view text);

// -1, 0 or 1. Numbers first; at equal numbers a release is newer than its pre-releases
// and labels compare byte by byte. When either does not parse, the texts compare byte
// by byte.
int CompareVersions(std::string_view a, std::string_view b);

}  // namespace quillmark::updater
