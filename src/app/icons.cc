/*
 * Chooses the window colour and built-in icon for a theme, and finds the frame of an ICO file that
 * suits a pixel size. IcoFrame checks the 6-byte header, then walks the 16-byte directory entries,
 * checking each one before it competes with the best so far. No image data is copied, so a result
 * lives only as long as the bytes passed in.
 */
#include "app/icons.h"

#include <cstddef>

namespace quillmark::app {

// Generated from assets/icons by cmake/embed_binary.cmake.
extern const std::string_view kDarkIcon;
extern const std::string_view kLightIcon;

namespace {

// Reads little-endian, highest byte first, without a bounds check: callers compare sizes
// beforehand.
uint32_t Le(std::string_view s, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(s[at + i]);
  return v;
}

}  // namespace

Colour WindowBackground(std::string_view theme) {
  return theme == "light" ? Colour{243, 245, 248, 255} : Colour{17, 19, 24, 255};
}

std::string_view ThemeIcon(std::string_view theme) {
  return theme == "light" ? kLightIcon : kDarkIcon;
}

Result<std::string_view> IcoFrame(std::string_view ico, int wanted) {
  if (wanted <= 0 || ico.size() < 6 || Le(ico, 0, 2) != 0 || Le(ico, 2, 2) != 1)
    return Fail(kBadIco);
  const size_t count = Le(ico, 4, 2);
  const size_t directory_end = 6 + 16 * count;
  if (count == 0 || ico.size() < directory_end) return Fail(kIncompleteIcoDirectory);

  std::string_view best;
  int best_size = 0;
  bool best_fits = false;
  for (size_t i = 0; i < count; ++i) {
    const size_t entry = 6 + 16 * i;
    if (ico[entry] != ico[entry + 1]) return Fail(kIcoNotSquare);
    // 64-bit sums: an offset and a size near 4 GiB must not wrap into range.
    const uint64_t size = Le(ico, entry + 8, 4), offset = Le(ico, entry + 12, 4);
    if (size == 0 || offset < directory_end || offset + size > ico.size())
      return Fail(kIcoBadRange);
    const int dimension = ico[entry] == 0 ? 256 : static_cast<unsigned char>(ico[entry]);
    const bool fits = dimension >= wanted;
    // Strictly better only, so the first of equal frames stays.
    const bool better = best.empty() || (fits && !best_fits) ||
                        (fits && best_fits && dimension < best_size) ||
                        (!fits && !best_fits && dimension > best_size);
    // With 16, 48 and 32 stored and 24 wanted, 16 is taken first, 48 replaces it by fitting, and
    // 32 wins as the smaller fit.
    if (better) {
      best = ico.substr(offset, size);
      best_size = dimension;
      best_fits = fits;
    }
  }
  return best;
}

}  // namespace quillmark::app
