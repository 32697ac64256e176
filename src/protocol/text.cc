#include "protocol/text.h"

#include <cstdint>
#include <cstring>

#include "base/utf8.h"

namespace quillmark::protocol {

namespace {

bool IsControl(char32_t r) { return r <= 0x1F || (r >= 0x7F && r <= 0x9F); }

// The end of the run of printable ASCII (0x20 to 0x7E) starting at pos, eight bytes at a
// time: the test may stop early on a printable byte, never pass a non-printable one.
size_t SkipPrintableASCII(std::string_view s, size_t pos) {
  while (pos + 8 <= s.size()) {
    uint64_t w;
    std::memcpy(&w, s.data() + pos, 8);
    const uint64_t below_space = w - 0x2020202020202020ull;
    const uint64_t from_del = w + 0x0101010101010101ull;
    if ((below_space | from_del | w) & 0x8080808080808080ull) break;
    pos += 8;
  }
  while (pos < s.size() && static_cast<unsigned char>(s[pos]) >= 0x20 &&
         static_cast<unsigned char>(s[pos]) < 0x7F) {
    ++pos;
  }
  return pos;
}

}  // namespace

std::string Clean(std::string_view text, size_t limit) {
  std::string spaced;
  spaced.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    auto d = DecodeRune(text, i);
    if (d.rune == kReplacementChar && d.size == 1) {
      AppendRune(spaced, kReplacementChar);
    } else if (IsControl(d.rune)) {
      spaced += ' ';
    } else {
      spaced.append(text.substr(i, d.size));
    }
    i += d.size;
  }
  std::string_view trimmed = TrimSpace(spaced);
  size_t end = 0;
  for (size_t n = 0; n < limit && end < trimmed.size(); ++n) end += DecodeRune(trimmed, end).size;
  return std::string(trimmed.substr(0, end));
}

std::string CleanContent(std::string_view text, size_t limit) {
  std::string kept;
  kept.reserve(text.size());
  size_t run = 0;  // start of the bytes that are copied as they are
  for (size_t i = 0; i < text.size();) {
    i = SkipPrintableASCII(text, i);
    if (i >= text.size()) break;
    const auto b = static_cast<unsigned char>(text[i]);
    if (b >= 0x20 && b < 0x7F) {  // printable ASCII, the common case
      ++i;
      continue;
    }
    auto d = DecodeRune(text, i);
    const bool invalid = d.rune == kReplacementChar && d.size == 1;
    if (!invalid && d.rune != '\r' && (d.rune == '\n' || d.rune == '\t' || !IsControl(d.rune))) {
      i += d.size;
      continue;
    }
    kept.append(text.substr(run, i - run));
    if (invalid) {
      AppendRune(kept, kReplacementChar);
    } else if (d.rune != '\r') {
      kept += ' ';  // other controls
    }
    i += d.size;
    run = i;
  }
  kept.append(text.substr(run));
  return TruncateRunes(TrimSpace(kept), limit);
}

}  // namespace quillmark::protocol
