/*
 * Checks version parsing and ordering with two tables of literal texts, each row traced by its
 * input so that a failure names it.
 */
#include "updater/version.h"

#include <gtest/gtest.h>

namespace quillmark::updater {
namespace {

TEST(VersionTest, Parse) {
  struct Case {
    const char* text;
    bool ok;
    std::array<uint64_t, 4> numbers;
    const char* label;
  };
  // One leading v is dropped, so "vv1.2.3" still has a letter in front and fails. A label may
  // contain hyphens and dots but no underscore, and the twenty nines overflow 64 bits.
  const Case cases[] = {
      {"0.1.5.5", true, {0, 1, 5, 5}, ""},
      {"v0.1.6", true, {0, 1, 6, 0}, ""},
      {"1.2.3-rc.1", true, {1, 2, 3, 0}, "rc.1"},
      {"1.2.3.4-beta-2", true, {1, 2, 3, 4}, "beta-2"},
      {"1.2", false, {}, ""},
      {"vv1.2.3", false, {}, ""},
      {"1.2.3.4.5", false, {}, ""},
      {"1.2.3-", false, {}, ""},
      {"1.2.3-rc_1", false, {}, ""},
      {" 1.2.3", false, {}, ""},
      {"99999999999999999999.0.0", false, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = ParseVersion(c.text);
    ASSERT_EQ(v.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(v.error().message(), "invalid version");
      // v holds an error here, so reading its numbers or label would be invalid.
      continue;
    }
    EXPECT_EQ(v->numbers, c.numbers);
    EXPECT_EQ(v->label, c.label);
  }
}

TEST(VersionTest, Compare) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  // 0.1.10 above 0.1.9 shows that numbers compare by value; byte order would put "1" before "9".
  const Case cases[] = {
      {"1.2.3.0", "1.2.3", 0},
      {"v1.2.3", "1.2.3", 0},
      {"1.2.3", "1.2.3-rc.1", 1},
      {"1.2.3-rc.1", "1.2.3", -1},
      {"1.2.3-beta", "1.2.3-rc", -1},
      {"0.1.6", "0.1.5.5", 1},
      {"0.1.10", "0.1.9", 1},
      {"1.2.3.1", "1.2.3", 1},
      {"abc", "abd", -1},  // neither parses: byte order
      {"1.2", "1.10", 1},  // "1.2" does not parse: byte order of the texts
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(CompareVersions(c.a, c.b), c.want);
  }
}

}  // namespace
}  // namespace quillmark::updater
