// UTF-8 helpers. A valid sequence is the shortest encoding of a code point up to
// U+10FFFF that is not a surrogate; every byte that does not start one counts as one
// code point and reads as U+FFFD, and decoding resumes at the next byte.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quillmark {

inline constexpr char32_t kReplacementChar = 0xFFFD;

struct DecodedRune {
  char32_t rune;  // kReplacementChar for an invalid byte
  size_t size;    // bytes consumed, at least 1 when input is non-empty
};

// Decodes the code point starting at s[pos]; pos must be < s.size().
DecodedRune DecodeRune(std::string_view s, size_t pos);

void AppendRune(std::string& out, char32_t r);

bool IsValidUTF8(std::string_view s);

// The end of the run of ASCII bytes starting at pos, found eight bytes at a time.
size_t SkipASCII(std::string_view s, size_t pos);

// Each invalid byte becomes U+FFFD.
std::string ReplaceInvalidUTF8(std::string_view s);

size_t CountRunes(std::string_view s);

// Keeps at most limit code points and appends "…" when something was cut.
std::string TruncateRunes(std::string_view s, size_t limit);

// Unicode white space: the Latin-1 spaces (tab, LF, VT, FF, CR, space, U+0085, U+00A0)
// and every other code point with the White_Space property.
bool IsSpaceRune(char32_t r);

// Drops white space at both ends; an invalid byte is not white space.
std::string_view TrimSpace(std::string_view s);

// Unicode simple lower case of one code point: always one code point, so U+0130 (I with
// a dot) becomes a plain i.
char32_t ToLowerRune(char32_t r);

// Every code point lower-cased by ToLowerRune; an invalid byte becomes U+FFFD.
std::string ToLowerText(std::string_view s);

}  // namespace quillmark
