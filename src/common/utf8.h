// UTF-8 helpers with Go's decoding rules: every byte that does not start a valid
// sequence counts as one code point and reads as U+FFFD.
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

// Unicode white space as Go's unicode.IsSpace sees it.
bool IsSpaceRune(char32_t r);

// Drops white space at both ends; an invalid byte is not white space.
std::string_view TrimSpace(std::string_view s);

// Unicode simple lower case of one code point, as Go's unicode.ToLower.
char32_t ToLowerRune(char32_t r);

// Every code point lower-cased; an invalid byte becomes U+FFFD (Go's strings.ToLower).
std::string ToLowerText(std::string_view s);

}  // namespace quillmark
