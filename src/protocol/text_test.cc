#include "protocol/text.h"

#include <gtest/gtest.h>

namespace quillmark::protocol {
namespace {

TEST(CleanText, HandlesControlsInvalidBytesAndLimits) {
  struct Case {
    std::string in;
    size_t limit;
    std::string clean, content;
  } cases[] = {
      {"  a\tb\nc\r\n ", 100, "a b c", "a\tb\nc"},
      {"\x01x\x7f\xc2\x85y", 100, "x  y", "x  y"},
      {"bad\xff", 100, "bad\uFFFD", "bad\uFFFD"},
      {"\u3000全角\u00a0", 100, "全角", "全角"},
      {"你好世界", 2, "你好", "你好…"},
      {std::string(1600, 'p'), 1500, std::string(1500, 'p'), std::string(1500, 'p') + "…"},
      {"   ", 10, "", ""},
      {std::string(16, 'a') + "\x1b[0m" + std::string(9, 'b') + "\x7f", 100,
       std::string(16, 'a') + " [0m" + std::string(9, 'b'),
       std::string(16, 'a') + " [0m" + std::string(9, 'b')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Clean(c.in, c.limit), c.clean) << c.in;
    EXPECT_EQ(CleanContent(c.in, c.limit), c.content) << c.in;
  }
}

}  // namespace
}  // namespace quillmark::protocol
