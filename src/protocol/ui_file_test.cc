#include "protocol/ui_file.h"

#include <gtest/gtest.h>

namespace quillmark::protocol {
namespace {

TEST(UIAddress, RoundTripsAndReadsOnlyStringMembers) {
  const UIAddress a{"http://127.0.0.1:4242/?token=abc", "abc"};
  const std::string text = EncodeUIAddress(a);
  EXPECT_TRUE(text.ends_with("}\n")) << text;
  auto back = DecodeUIAddress(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->url, a.url);
  EXPECT_EQ(back->token, a.token);

  struct Case {
    const char* text;
    bool decodes;
    const char* url;
    const char* token;
  } cases[] = {
      {R"({"url":"u","token":"t","pid":7})", true, "u", "t"},
      {R"({"url":4242,"token":"t"})", true, "", "t"},
      {R"({"url":"u","token":null})", true, "u", ""},
      {"{}", true, "", ""},
      {R"(["u","t"])", false, "", ""},
      {R"({"url":"u")", false, "", ""},
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    auto got = DecodeUIAddress(c.text);
    ASSERT_EQ(got.has_value(), c.decodes) << c.text;
    if (!got) continue;
    EXPECT_EQ(got->url, c.url) << c.text;
    EXPECT_EQ(got->token, c.token) << c.text;
  }
}

}  // namespace
}  // namespace quillmark::protocol
