#include <gtest/gtest.h>

#include "base/utf8.h"

namespace quillmark {
namespace {

TEST(ToLowerText, FollowsUnicodeSimpleLowerCase) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"C:/Users/ALICE/Codex.EXE", "c:/users/alice/codex.exe"},
      {"ÀÉÎÕÜ Ÿ", "àéîõü ÿ"},      // Latin-1 and the odd one out in Latin Extended-A
      {"ĀĂĄ ǅ", "āăą ǆ"},          // alternating pairs; title case maps too
      {"ΣΑΣ ДОМ Ԁ", "σασ дом ԁ"},  // Greek, Cyrillic
      {"ＡＢＣ", "ａｂｃ"},        // fullwidth
      {"İ", "i"},                  // one code point to one: the dot is not added
      {"ß ſ 中文", "ß ſ 中文"},    // nothing to lower
      {"a\xff"
       "b",
       "a\xef\xbf\xbd"
       "b"},  // an invalid byte becomes U+FFFD
  };
  for (const auto& c : cases) EXPECT_EQ(ToLowerText(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace quillmark
