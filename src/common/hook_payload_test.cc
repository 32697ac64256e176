/*
 * Checks how payloads from a stream or a string decode, using short literals and objects built to
 * sit right at the size limit. The cases separate a decoded first value, a value cut short, and
 * other bad input.
 */
#include "common/hook_payload.h"

#include <sstream>

#include <gtest/gtest.h>

namespace quillmark {
namespace {

const char kTooLarge[] = "hook payload 超过 16 MiB 上限,已丢弃";

TEST(DecodeHookPayload, ReadsTheFirstValueOnly) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {R"({"a":"b"})", R"({"a":"b"})"},
      {" \n{\"a\":1} trailing garbage {", R"({"a":1})"},
      {R"({"a":1}{"a":2})", R"({"a":1})"},
      {"null", "null"},
      {"[1] x", "[1]"},
      {"{\"a\":\"bad\xFF\"}", "{\"a\":\"bad\uFFFD\"}"},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.in);
    auto v = DecodeHookPayload(in);
    ASSERT_TRUE(v) << c.in << ": " << v.error().message();
    EXPECT_EQ(v->dump(), c.want) << c.in;
  }
}

// Being cut is judged by where the parser stops. In {"a":x the fault is byte 6 of 6, so the
// parser's own text is kept; {"a":1 runs into the end, counted as byte 7, and gets the size
// message.
TEST(DecodeHookPayload, TellsACutValueFromOtherErrors) {
  struct Case {
    std::string in;
    bool cut;  // the 16 MiB message, else the decoder's own
  } cases[] = {
      {"", false},          {"  \n", false},    {"x", false},         {"{\"a\":x", false},
      {"{\"a\" 1}", false}, {"{\"a\":1", true}, {"{\"a\":\"b", true}, {"{\"a\":tru", true},
      {"[1,", true},        {"{", true},        {"{\"a\":1.", true},  {"{\"a\":\"\\u00", true},
  };
  for (const auto& c : cases) {
    auto v = DecodeHookPayload(std::string_view(c.in));
    ASSERT_FALSE(v) << c.in;
    if (c.cut) {
      EXPECT_EQ(v.error().message(), kTooLarge) << c.in;
    } else {
      EXPECT_NE(v.error().message(), kTooLarge) << c.in;
    }
  }
  EXPECT_EQ(DecodeHookPayload(std::string_view("")).error().message(), "empty hook payload");
}

TEST(DecodeHookPayload, StopsReadingAtTheLimit) {
  // A complete object just inside the limit decodes; one byte more is cut off.
  auto object_of_size = [](size_t n) {
    std::string s = R"({"a":")";
    // The opening takes 6 bytes and the closing 2, so n must be at least 8; n = 10 gives two x's.
    s.append(n - s.size() - 2, 'x');
    s += "\"}";
    return s;
  };
  std::string fits = object_of_size(kHookPayloadLimit + 1);
  std::istringstream in1(fits + "ignored after the limit");
  EXPECT_TRUE(DecodeHookPayload(in1));

  // The closing brace is byte limit + 2 and is not read, so the parser meets the end of input
  // inside the object.
  std::istringstream in2(object_of_size(kHookPayloadLimit + 2));
  auto v = DecodeHookPayload(in2);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), kTooLarge);
}

TEST(DecodeHookRecord, AcceptsObjectsAndNullOnly) {
  std::istringstream null_in("null");
  auto v = DecodeHookRecord(null_in);
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->is_object());
  for (const char* in : {"[]", "1", "\"s\"", "true"}) {
    std::istringstream s(in);
    EXPECT_FALSE(DecodeHookRecord(s)) << in;
  }
}

}  // namespace
}  // namespace quillmark
