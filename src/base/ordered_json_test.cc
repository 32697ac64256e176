/*
 * Checks that decoding a JSON object and writing it back changes nothing but the white space
 * between members, and that an edit touches just the named key. The object tests decode a text,
 * edit it through Set, Delete or SetChildObject, and compare the marshalled text. The formatters
 * and JsonKindOf are tested on plain text, without an object.
 */
#include "base/ordered_json.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "testing/test_env.h"

namespace quillmark {
namespace {

TEST(OrderedObject, KeepsOrderDuplicatesAndLiterals) {
  // Key b comes twice, its first value has 23 digits, more than a 64-bit integer can hold, and
  // literals such as 1.50 and 1e3 could change if they were parsed and printed again.
  const std::string text =
      R"( {"b": 12345678901234567890123, "a":[1.50, 1e3,{"x":"a&&b"}], "b":"dup", "s":"\u00e9\n<", "n":null } )";
  auto obj = DecodeOrderedObject(text);
  ASSERT_TRUE(obj) << obj.error().message();
  EXPECT_EQ(obj->Keys(), (std::vector<std::string>{"b", "a", "b", "s", "n"}));
  EXPECT_EQ(obj->members()[0].raw, "12345678901234567890123");
  EXPECT_EQ(obj->members()[1].raw, R"([1.50, 1e3,{"x":"a&&b"}])");
  // The blanks around the members go, but the one inside the array stays, because raw values are
  // copied as they stood.
  EXPECT_EQ(obj->MarshalJSON(),
            R"({"b":12345678901234567890123,"a":[1.50, 1e3,{"x":"a&&b"}],"b":"dup","s":"\u00e9\n<","n":null})");

  obj->Set("b", "true");
  EXPECT_EQ(obj->members()[0].raw, "true");
  EXPECT_EQ(obj->members()[2].raw, R"("dup")") << "Set changes only the first";
  obj->Set("new", "");
  EXPECT_TRUE(obj->MarshalJSON().ends_with(R"(,"new":null})"));
  obj->Delete("b");
  EXPECT_EQ(obj->Keys(), (std::vector<std::string>{"a", "s", "n", "new"}));
  std::string raw;
  EXPECT_TRUE(obj->Get("s", &raw));
  EXPECT_FALSE(obj->Get("b", &raw));
}

TEST(OrderedObject, DecodingErrors) {
  // An empty error means that decoding must fail but the message is left open. Byte positions
  // count from zero: in {"a":1,} the closing brace is byte 7.
  struct Case {
    std::string text, error;
  } cases[] = {
      {"[1]", "期望 JSON 对象,实际读到 ["},
      {"\"hi\"", "期望 JSON 对象,实际读到 hi"},
      {"42", "期望 JSON 对象,实际读到 42"},
      {"true", "期望 JSON 对象,实际读到 true"},
      {"null", "期望 JSON 对象,实际读到 null"},
      {"{} {}", "JSON 对象之后存在多余内容"},
      {"{\"a\":1} x", "JSON 对象之后存在多余内容"},
      {"", "empty JSON text"},
      {" \n", "empty JSON text"},
      {"{\"a\":1,}", "unexpected '}' at byte 7, expected a member name in quotes"},
      {"{\"a\" 1}", "unexpected '1' at byte 5, expected ':' after a member name"},
      {"{\"a\":\"x\ny\"}",
       "unexpected byte 0x0A at byte 7, control characters must be escaped in a string"},
      {"{\"a\":[1,2", "JSON text ends too early"},
      {"{\"a\":tru}", ""},
      {"{\"a\":[1,2}", ""},
      {"{\"a\":01}", ""},
      {"{\"a\":\"x", ""},
      {"{1:2}", ""},
  };
  for (const auto& c : cases) {
    auto obj = DecodeOrderedObject(c.text);
    ASSERT_FALSE(obj) << c.text;
    if (!c.error.empty()) {
      EXPECT_EQ(obj.error().message(), c.error) << c.text;
    }
  }
}

TEST(OrderedObject, ChildObjects) {
  auto obj = DecodeOrderedObject(R"({"hooks":{"Stop":[]},"n":null,"arr":[1]})");
  ASSERT_TRUE(obj);
  auto hooks = ChildObject(*obj, "hooks");
  ASSERT_TRUE(hooks);
  EXPECT_EQ(hooks->Keys(), std::vector<std::string>{"Stop"});
  EXPECT_EQ(ChildObject(*obj, "n")->Len(), 0u);
  EXPECT_EQ(ChildObject(*obj, "missing")->Len(), 0u);
  auto arr = ChildObject(*obj, "arr");
  ASSERT_FALSE(arr);
  EXPECT_EQ(arr.error().message(), "期望 JSON 对象,实际读到 [");

  // ChildObject gave an object with its own members, so the edit reaches the parent when
  // SetChildObject writes it back.
  hooks->Set("Start", "[]");
  SetChildObject(*obj, "hooks", *hooks);
  SetChildObject(*obj, "extra", OrderedObject());
  EXPECT_EQ(obj->MarshalJSON(), R"({"hooks":{"Stop":[],"Start":[]},"n":null,"arr":[1],"extra":{}})");
}

TEST(OrderedObject, IndentsLikeTheAgentsFilesAndEscapesHtml) {
  EXPECT_EQ(IndentJSON(R"({"a": {}, "b" :[ ], "c":[1, {"d":"x<y>&&z\u2028"}], "e": 1.50})"),
            "{\n  \"a\": {},\n  \"b\": [],\n  \"c\": [\n    1,\n    {\n      \"d\": \"x\\u003cy\\u003e\\u0026\\u0026z\\u2028\"\n    }\n  ],\n  \"e\": 1.50\n}");
  // Here U+2028 stands as its three raw bytes and must come out as an escape; in the case above it
  // was an escape already and stays one.
  EXPECT_EQ(CompactJSON("{ \"k\" : \"a b\xe2\x80\xa8\" }"), "{\"k\":\"a b\\u2028\"}");
  EXPECT_EQ(IndentJSON("{}"), "{}");
}

TEST(JsonKindOf, NamesKindsByFirstCharacter) {
  for (auto [text, kind] : std::initializer_list<std::pair<const char*, const char*>>{
           {"  ", "空"}, {"\"x\"", "字符串"}, {" [1]", "数组"}, {"true", "布尔值"}, {"false", "布尔值"},
           {"null", "null"}, {"{}", "对象"}, {"-1", "数字"}}) {
    EXPECT_EQ(JsonKindOf(text), kind) << text;
  }
}

}  // namespace
}  // namespace quillmark
