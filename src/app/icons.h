// The theme's look outside the page: the window background and the icon file that the
// tray and the window take their icons from.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace quillmark::app {

inline constexpr const char* kBadIco = "无效的 ICO 图标";
inline constexpr const char* kIncompleteIcoDirectory = "不完整的 ICO 目录";
inline constexpr const char* kIcoNotSquare = "ICO 图标必须为正方形";
inline constexpr const char* kIcoBadRange = "ICO 图像范围无效";

struct Colour {
  uint8_t r, g, b, a;
  bool operator==(const Colour&) const = default;
};

// Opaque; the light colour for exactly "light", the dark one for anything else.
Colour WindowBackground(std::string_view theme);

// The whole ICO file built into the program for the theme: the light one for exactly
// "light", the dark one for anything else.
std::string_view ThemeIcon(std::string_view theme);

// The frame of an ICO file for an icon of `wanted` pixels: the smallest frame at least that
// large, else the largest; the first of frames of equal size. Every directory entry is
// checked, so a damaged file fails whatever size is asked for. The result points into `ico`.
Result<std::string_view> IcoFrame(std::string_view ico, int wanted);

}  // namespace quillmark::app
