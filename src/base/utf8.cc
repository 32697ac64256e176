/*
 * Decodes, encodes, checks, cuts, trims and lower-cases UTF-8 text that may hold bad bytes.
 * DecodeRune sets the rule the rest follow: a bad sequence yields kReplacementChar with a size of
 * one byte, so a loop that adds the size to its position moves on and tries again at the next
 * byte. AppendRune is the reverse, and SkipASCII lets some loops pass plain text without decoding.
 */
#include "base/utf8.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace quillmark {

// pos must be less than s.size(), since the first byte is read unchecked. A size of 1 with
// kReplacementChar means a bad byte; the same character properly encoded has a larger size.
DecodedRune DecodeRune(std::string_view s, size_t pos) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + pos;
  const size_t n = s.size() - pos;
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return {b0, 1};

  size_t need;
  char32_t r;
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  // C0 and C1 are left out because they could only begin overlong forms.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    r = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    r = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return {kReplacementChar, 1};
  }
  if (n < need) return {kReplacementChar, 1};
  if (p[1] < lo || p[1] > hi) return {kReplacementChar, 1};
  // For the bytes C3 A9, r is 3 and becomes (3 << 6) | 0x29, which is 0xE9.
  r = (r << 6) | (p[1] & 0x3F);
  for (size_t i = 2; i < need; ++i) {
    if ((p[i] & 0xC0) != 0x80) return {kReplacementChar, 1};
    r = (r << 6) | (p[i] & 0x3F);
  }
  return {r, need};
}

void AppendRune(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kReplacementChar;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

size_t SkipASCII(std::string_view s, size_t pos) {
  while (pos + 8 <= s.size()) {
    uint64_t w;
    // Copying into w avoids an unaligned read. Byte order does not matter, since the mask just
    // asks whether some byte has its top bit set.
    std::memcpy(&w, s.data() + pos, 8);
    if (w & 0x8080808080808080ull) break;
    pos += 8;
  }
  while (pos < s.size() && static_cast<unsigned char>(s[pos]) < 0x80) ++pos;
  return pos;
}

bool IsValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    i = SkipASCII(s, i);
    if (i >= s.size()) break;
    auto d = DecodeRune(s, i);
    if (d.rune == kReplacementChar && d.size == 1) return false;
    i += d.size;
  }
  return true;
}

std::string ReplaceInvalidUTF8(std::string_view s) {
  if (IsValidUTF8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) {
    auto d = DecodeRune(s, i);
    if (d.rune == kReplacementChar && d.size == 1) {
      AppendRune(out, kReplacementChar);
    } else {
      out.append(s.substr(i, d.size));
    }
    i += d.size;
  }
  return out;
}

size_t CountRunes(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    i += static_cast<unsigned char>(s[i]) < 0x80 ? 1 : DecodeRune(s, i).size;
  }
  return n;
}

// limit counts code points, and the added … comes on top of it. With abécd and a limit of 3, the
// ASCII step takes ab, DecodeRune takes é, and the result is abé….
std::string TruncateRunes(std::string_view s, size_t limit) {
  // A text has at most as many code points as bytes.
  if (s.size() <= limit) return std::string(s);
  size_t i = 0;
  for (size_t n = 0; n < limit && i < s.size();) {
    // Within ASCII each byte is one code point.
    const size_t ascii = std::min(SkipASCII(s, i), i + (limit - n));
    if (ascii > i) {
      n += ascii - i;
      i = ascii;
      continue;
    }
    i += DecodeRune(s, i).size;
    ++n;
  }
  // Bad bytes are replaced just in a text that is cut; one that fits is returned as it is.
  if (i >= s.size()) return std::string(s);
  return ReplaceInvalidUTF8(s.substr(0, i)) + "…";
}

bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    auto d = DecodeRune(s, b);
    if (!IsSpaceRune(d.rune)) break;
    b += d.size;
  }
  size_t e = s.size();
  while (e > b) {
    // Find where the last code point starts; a stray continuation byte stands alone.
    size_t start = e - 1;
    while (start > b && e - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    auto d = DecodeRune(s, start);
    // A bad tail ends the trimming: for a blank followed by a stray 0x80, start steps back to the
    // blank, whose size of 1 does not reach e.
    if (start + d.size != e || !IsSpaceRune(d.rune)) break;
    e = start;
  }
  return s.substr(b, e - b);
}

namespace {

// A run of code points that share one delta to lower case. With first 0x100 and stride 2, 0x102 is
// mapped if last reaches it, and 0x101 is not.
struct LowerRange {
  char32_t first, last;
  int32_t delta;
  uint8_t stride;
};

constexpr LowerRange kLowerRanges[] = {
#include "base/lower_table.inc"
};

}  // namespace

char32_t ToLowerRune(char32_t r) {
  if (r < 0x80) return r >= 'A' && r <= 'Z' ? r + 32 : r;
  const auto* end = std::end(kLowerRanges);
  // Finds the first range that starts after r, so the one before it is the sole candidate. This
  // needs the table sorted by first, without overlaps.
  const auto* it = std::upper_bound(std::begin(kLowerRanges), end, r,
                                    [](char32_t v, const LowerRange& g) { return v < g.first; });
  if (it == std::begin(kLowerRanges)) return r;
  --it;
  if (r > it->last || (r - it->first) % it->stride != 0) return r;
  return static_cast<char32_t>(static_cast<int32_t>(r) + it->delta);
}

// The result may differ from s in byte length, and bad bytes are not kept, because everything
// outside ASCII is decoded and encoded afresh.
std::string ToLowerText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out += static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b);
      ++i;
      continue;
    }
    const auto d = DecodeRune(s, i);
    AppendRune(out, ToLowerRune(d.rune));
    i += d.size;
  }
  return out;
}

}  // namespace quillmark
