/*
 * Pins down the exact text the encoder writes and how the decoders treat odd input: names in
 * another case, nulls, wrong types, integers at the edge of the range, broken surrogates and
 * duplicate keys. Most tests are tables of input and expected result. The reading tests preset
 * their outputs, since leaving a variable untouched is part of what they check.
 */
#include <gtest/gtest.h>

#include "base/json_decode.h"
#include "base/json_encode.h"
#include "base/lenient_json.h"

namespace quillmark {
namespace {

TEST(JsonEncode, EscapesLikeTheServiceExpects) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a<b>&c", "\"a\\u003cb\\u003e\\u0026c\""},
      {"q\"\\\n\r\t", "\"q\\\"\\\\\\n\\r\\t\""},
      {std::string("\x01\x1f", 2), "\"\\u0001\\u001f\""},
      {"\u2028\u2029", "\"\\u2028\\u2029\""},
      {"bad\xFF", "\"bad\\ufffd\""},
      {"你好", "\"你好\""},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJSONString(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(JsonEncode, SortsKeysAndWritesShortestNumbers) {
  // The members start in the order b, a, c, so the expected text differs from the order of
  // insertion.
  nlohmann::ordered_json src = {{"b", 1}, {"a", true}, {"c", nullptr}};
  EXPECT_EQ(EncodeJSON(nlohmann::json(src)), R"({"a":true,"b":1,"c":null})");
  struct Case {
    double v;
    const char* want;
  } nums[] = {{1.5, "1.5"}, {100, "100"}, {0.1, "0.1"}, {1e21, "1e+21"}, {1.5e-7, "1.5e-7"},
              {-2, "-2"}, {123456789012, "123456789012"}};
  // 1e21 is the first value in exponent form and keeps both exponent digits; 1.5e-7 loses the
  // padding zero.
  for (const auto& c : nums) {
    std::string out;
    AppendJSONNumber(out, c.v);
    EXPECT_EQ(out, c.want);
  }
}

TEST(JsonDecode, MatchesNamesWithoutCaseAndRejectsWrongTypes) {
  auto doc = ParseJSON(R"({"Session_ID":"s1","stop_hook_active":true,"turn_id":7,"cwd":null})");
  ASSERT_TRUE(doc);
  std::string session, turn, cwd = "kept";
  bool active = false;
  EXPECT_TRUE(ReadString(*doc, "session_id", session));
  EXPECT_EQ(session, "s1");
  EXPECT_TRUE(ReadBool(*doc, "stop_hook_active", active));
  EXPECT_TRUE(active);
  // The number 7 is not converted to text: a member of the wrong type is an error.
  EXPECT_FALSE(ReadString(*doc, "turn_id", turn));
  EXPECT_TRUE(ReadString(*doc, "cwd", cwd));
  EXPECT_EQ(cwd, "kept");
}

TEST(JsonDecode, Int64OnlyFromAnIntegerLiteralInRange) {
  auto doc = ParseJSON(R"({"a":-7,"b":9223372036854775807,"c":9223372036854775808,"d":1.5,)"
                       R"("e":1e2,"f":"1","g":null})");
  ASSERT_TRUE(doc);
  // One variable serves all the reads, so each check also shows what the read before it left
  // behind.
  int64_t v = 42;
  EXPECT_TRUE(ReadInt64(*doc, "A", v));
  EXPECT_EQ(v, -7);
  EXPECT_TRUE(ReadInt64(*doc, "b", v));
  EXPECT_EQ(v, INT64_MAX);
  // Null and missing members succeed without writing, so the maximum from "b" is still there.
  EXPECT_TRUE(ReadInt64(*doc, "g", v));
  EXPECT_TRUE(ReadInt64(*doc, "missing", v));
  EXPECT_EQ(v, INT64_MAX);
  // "c" is one above the maximum; 1e2 is a whole number but not an integer literal, and "1" is
  // text.
  for (const char* bad : {"c", "d", "e", "f"}) EXPECT_FALSE(ReadInt64(*doc, bad, v)) << bad;
}

TEST(JsonDecode, LoneSurrogatesReadAsReplacementCharacters) {
  struct Case {
    std::string in, want;  // want: the decoded "s"; the repaired text keeps its length
  } cases[] = {
      {R"({"s":"\ud83d"})", "\uFFFD"},                        // half an emoji at the end
      {R"({"s":"a\ud83db"})", "a\uFFFDb"},                    // in the middle
      {R"({"s":"\ude00x"})", "\uFFFDx"},                      // a low half alone
      {R"({"s":"\ud83d\ud83d\ude00"})", "\uFFFD\U0001F600"},  // a high half before a pair
      {R"({"s":"\ud83d\ude00"})", "\U0001F600"},              // a whole pair stays
      {R"({"s":"\\ud83d"})", "\\ud83d"},                      // an escaped backslash
      {R"({"s":"\u00e9\n"})", "\u00e9\n"},
  };
  for (const auto& c : cases) {
    // The inputs are raw strings, so the parser sees each backslash as written and the escapes
    // reach it undecoded.
    auto doc = ParseJSON(c.in);
    ASSERT_TRUE(doc) << c.in;
    EXPECT_EQ((*doc)["s"], c.want) << c.in;
    std::string text = c.in;
    RepairLoneSurrogates(text);
    EXPECT_EQ(text.size(), c.in.size()) << c.in;
  }
}

TEST(LenientObject, ReadsObjectsOnly) {
  EXPECT_FALSE(LenientObject(""));
  EXPECT_FALSE(LenientObject("[1,2]"));
  EXPECT_FALSE(LenientObject("null"));
  EXPECT_FALSE(LenientObject("{broken"));
  // Holds a duplicate name and an invalid byte; both are accepted, with the later value and U+FFFD
  // as results.
  auto obj = LenientObject("{\"n\":3,\"n\":4,\"bad\":\"\xff\"}");
  ASSERT_TRUE(obj);
  // Written as the integer 4, yet held as floating point.
  EXPECT_TRUE((*obj)["n"].is_number_float());
  EXPECT_EQ((*obj)["n"].get<double>(), 4.0);
  EXPECT_EQ((*obj)["bad"].get<std::string>(), "\uFFFD");
}

}  // namespace
}  // namespace quillmark
