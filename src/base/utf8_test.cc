#include "base/utf8.h"

#include <gtest/gtest.h>

namespace quillmark {
namespace {

TEST(Utf8, CountsCodePointsAndInvalidBytesOnePerByte) {
  struct Case {
    std::string text;
    size_t runes;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {"你好世", 3},
      {"\xF0\x9F\x98\x80", 1},       // one emoji, four bytes
      {"a\xFF" "b", 3},              // a lone invalid byte
      {"\xE4\xBD", 2},               // a cut sequence: each byte counts
      {"\xED\xA0\x80", 3},           // an encoded surrogate is invalid
      {"\xC0\xAF", 2},               // overlong
      {std::string(17, 'a') + "\xFF" + std::string(9, 'b') + "é", 28},  // past the 8-byte steps
  };
  for (const auto& c : cases) EXPECT_EQ(CountRunes(c.text), c.runes) << c.text;
}

TEST(Utf8, ReplacesEachInvalidByte) {
  EXPECT_EQ(ReplaceInvalidUTF8("a\xFF\xFE" "b"), "a\uFFFD\uFFFD" "b");
  EXPECT_EQ(ReplaceInvalidUTF8("ok 你好"), "ok 你好");
  EXPECT_FALSE(IsValidUTF8("\xE4\xBD"));
  EXPECT_TRUE(IsValidUTF8("\xF4\x8F\xBF\xBF"));
  EXPECT_FALSE(IsValidUTF8("\xF4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(IsValidUTF8(std::string(16, 'a') + "\xE4\xBD"));
  EXPECT_TRUE(IsValidUTF8(std::string(16, 'a') + "你好" + std::string(9, 'z')));
}

TEST(Utf8, TruncateRunesCutsByCodePoints) {
  EXPECT_EQ(TruncateRunes(std::string(1500, 'x'), 1500), std::string(1500, 'x'));
  EXPECT_EQ(TruncateRunes(std::string(1501, 'x'), 1500), std::string(1500, 'x') + "…");
  EXPECT_EQ(TruncateRunes("你好世界", 2), "你好…");
  EXPECT_EQ(TruncateRunes("abc", 0), "…");
  EXPECT_EQ(TruncateRunes(std::string(10, 'a') + "你好" + std::string(10, 'b'), 11), std::string(10, 'a') + "你…");
  EXPECT_EQ(TruncateRunes(std::string(9, 'a') + "\xFF" + "bc", 10), std::string(9, 'a') + "\uFFFD…");
  // A cut never splits a code point.
  EXPECT_EQ(TruncateRunes("a\xF0\x9F\x98\x80" "b", 2), "a\xF0\x9F\x98\x80…");
}

TEST(Utf8, TrimsUnicodeSpaceButNotInvalidBytes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"\u3000\u00a0 全角 \u2028\u0085", "全角"},
      {"\v a b \f", "a b"},
      {" \xFF ", "\xFF"},          // an invalid byte is text
      {"x\x80 ", "x\x80"},         // so is a stray continuation byte at the end
      {"\xE3\x80", "\xE3\x80"},  // and a cut U+3000
      {"\u200b", "\u200b"},        // zero width space is not white space
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace quillmark
