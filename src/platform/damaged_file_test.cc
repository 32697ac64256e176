/*
 * Feeds whole, cut and broken JSON texts to the salvage function and compares the members it
 * returns with an expected JSON text. Each case rebuilds a list or an object from those members,
 * so one table covers both kinds of container.
 */
#include "platform/damaged_file.h"

#include <gtest/gtest.h>

#include "testing/test_env.h"

namespace quillmark {
namespace {

TEST(SalvageJSONMembers, ReadsCompleteMembersUpToTheDamage) {
  struct Case {
    const char* name;
    // A std::string rather than a C string, because the case with NUL bytes needs its explicit
    // length of 6 to get past the first NUL.
    std::string text;
    std::string want;  // the members read, as one JSON text: a list, or an object
  } cases[] = {
      {"whole list", "[1, \"a\" ,{\"b\":[2]}]", R"([1,"a",{"b":[2]}])"},
      {"number cut at the end", "[1,2,34", "[1,2]"},
      {"word cut at the end", "[true,tru", "[true]"},
      {"cut after a comma", "[1,\n", "[1]"},
      {"brackets and escaped quotes in strings", R"([{"s":"]}\"["},"x\\",{"t":"a)",
       R"([{"s":"]}\"["},"x\\"])"},
      {"bad value in the middle", "[1,{\"a\":},3]", "[1]"},
      {"NUL bytes", std::string("[1,\0\0]", 6), "[1]"},
      {"empty list", "[]", "[]"},
      {"object cut inside a value", R"({"a":1,"b\"c":{"d":true},"e":"unfinish)",
       R"({"a":1,"b\"c":{"d":true}})"},
      {"object cut after a key", R"({"a":1,"b")", R"({"a":1})"},
      {"key that is no string", R"({"a":1,b:2})", R"({"a":1})"},
      {"neither list nor object", "\"x\"", "[]"},
      {"nothing", "", "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto members = SalvageJSONMembers(c.text);
    const bool object = c.want.starts_with('{');
    nlohmann::json got = object ? nlohmann::json::object() : nlohmann::json::array();
    for (const auto& m : members) {
      if (object) {
        got[m.key] = m.value;
      } else {
        EXPECT_EQ(m.key, "");
        got.push_back(m.value);
      }
    }
    // Compares parsed values, so spacing does not matter.
    EXPECT_EQ(got, nlohmann::json::parse(c.want));
  }
}

}  // namespace
}  // namespace quillmark
