// The stand-ins for RE2 and simdjson in the Windows build behave as the real libraries do
// where capture depends on it.
#include <re2/re2.h>
#include <re2/set.h>
#include <simdjson.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(RE2Compat, FlagGroupsMatchAsInRE2) {
  struct Case {
    const char* pattern;
    std::string text;
    bool partial;  // PartialMatch's answer
  } cases[] = {
      {R"((?i:bearer)\s+x)", "BeArEr  x", true},
      {R"((?i:api[_-]?key)=)", "API-KEY=", true},
      {R"(^(?i:[a-c]+)$)", "AbCa", true},
      {R"(^(?i:[a-c]+)$)", "AbCd", false},
      {R"((?i:\bbar))", "foobar", false},  // an escape is not a letter to fold
      {R"((?i:\bbar))", "x BAR", true},
      {R"(a(?i:b)c)", "aBc", true},
      {R"(a(?i:b)c)", "aBC", false},  // the flag ends with its group
      {R"(^a(?s:.*?)b$)", "a\nxb", true},
      {R"(^a.*b$)", "a\nxb", false},  // '.' stops at a line feed outside "s"
      {R"(^x(?:y|z)+$)", "xyzzy", true},
  };
  for (const auto& c : cases) {
    RE2 re(c.pattern);
    ASSERT_TRUE(re.ok()) << c.pattern;
    EXPECT_EQ(RE2::PartialMatch(c.text, re), c.partial) << c.pattern << " on " << c.text;
  }
}

TEST(RE2Compat, SetTellsWhichPatternsMatch) {
  RE2::Options options;
  // One pattern below is malformed on purpose; with logging off, its refusal shows up just as a
  // return value.
  options.set_log_errors(false);
  RE2::Set set(options, RE2::UNANCHORED);
  EXPECT_EQ(set.Add("ab+", nullptr), 0);
  // A refused pattern takes no index: "ab+" has 0, this one gets -1, and the next one gets 1, not
  // 2. Code that maps indices back to patterns depends on this.
  EXPECT_EQ(set.Add("(unclosed", nullptr), -1);
  EXPECT_EQ(set.Add("(?i:cd)", nullptr), 1);
  EXPECT_EQ(set.Add("^z", nullptr), 2);
  ASSERT_TRUE(set.Compile());
  std::vector<int> hits;
  EXPECT_TRUE(set.Match("xx CD abbb", &hits));
  // "abbb" satisfies pattern 0 and "CD" folds onto pattern 1, while "^z" finds no z at the start.
  EXPECT_EQ(hits, (std::vector<int>{0, 1}));
  EXPECT_FALSE(set.Match("nothing", &hits));
  // The vector still held {0, 1} from the previous call, so a failed match has to clear it.
  EXPECT_TRUE(hits.empty());
}

// Gives an empty list for a value that is not an object, and keeps repeated keys.
std::vector<std::string> Keys(simdjson::dom::element e) {
  std::vector<std::string> out;
  simdjson::dom::object obj;
  if (e.get_object().get(obj) != simdjson::SUCCESS) return out;
  for (auto field : obj) out.emplace_back(field.key);
  return out;
}

TEST(SimdjsonCompat, ObjectsKeepEveryMemberInOrder) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  const std::string doc = R"({"b":1,"a":"x","B":null,"b":[true,{"c":"d"}]})";
  ASSERT_EQ(parser.parse(doc.data(), doc.size()).get(root), simdjson::SUCCESS);
  EXPECT_EQ(Keys(root), (std::vector<std::string>{"b", "a", "B", "b"}));
  std::string_view a;
  EXPECT_EQ(root["a"].get_string().get(a), simdjson::SUCCESS);
  EXPECT_EQ(a, "x");
  EXPECT_NE(root["b"].get_string().get(a), simdjson::SUCCESS) << "the first \"b\" is a number";
  // The failed first lookup passes its error through the second one, so a chain needs one check at
  // its end.
  EXPECT_NE(root["missing"]["deeper"].get_string().get(a), simdjson::SUCCESS);
  simdjson::dom::element b;
  ASSERT_EQ(root["B"].get(b), simdjson::SUCCESS);
  EXPECT_TRUE(b.is_null());
  EXPECT_EQ(b.get_object().error(), simdjson::INCORRECT_TYPE);
}

TEST(SimdjsonCompat, RefusesWhatSimdjsonRefuses) {
  // 1100 open arrays exceed simdjson's default depth limit of 1024; the text itself is well
  // formed.
  const std::string deep = std::string(1100, '[') + std::string(1100, ']');
  struct Case {
    const char* name;
    std::string doc;
    bool ok;
  } cases[] = {
      {"invalid UTF-8", "{\"a\":\"\xC3\x28\"}", false},
      {"lone surrogate", R"({"a":"\ud800"})", false},
      {"surrogate pair", R"({"a":"\ud83d\ude00"})", true},
      {"trailing text", R"({"a":1} x)", false},
      {"empty", "", false},
      {"nesting beyond the default depth", deep, false},
      {"null", " null ", true},
  };
  for (const auto& c : cases) {
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    EXPECT_EQ(parser.parse(c.doc.data(), c.doc.size()).get(root) == simdjson::SUCCESS, c.ok)
        << c.name;
  }
  simdjson::dom::parser deeper;
  // 4096 bytes of capacity hold the 2200-byte text, and a depth of 10000 leaves room for its 1100
  // levels.
  ASSERT_EQ(deeper.allocate(4096, 10000), simdjson::SUCCESS);
  simdjson::dom::element root;
  EXPECT_EQ(deeper.parse(simdjson::padded_string(deep)).get(root), simdjson::SUCCESS);
  EXPECT_TRUE(root.is_array());
}

}  // namespace
