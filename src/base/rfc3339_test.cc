/*
 * Checks formatting and parsing against instants built from calendar fields. Expected times come
 * from At, which does not use the code under test, and one parsed time is formatted again to show
 * that the text and its offset survive.
 */
#include "base/rfc3339.h"

#include <gtest/gtest.h>

namespace quillmark {
namespace {

using namespace std::chrono;

// ns is a plain nanosecond count, so half a second is 500000000.
Time At(int y, unsigned mo, unsigned d, int h, int mi, int s, long long ns = 0) {
  return sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s) +
         nanoseconds(ns);
}

TEST(Rfc3339, FormatsWithTrailingZerosDropped) {
  struct Case {
    Time t;
    int offset;
    const char* want;
  } cases[] = {
      {At(2026, 1, 2, 3, 4, 5), 0, "2026-01-02T03:04:05Z"},
      {At(2026, 1, 2, 3, 4, 5, 500000000), 0, "2026-01-02T03:04:05.5Z"},
      {At(2026, 1, 2, 3, 4, 5, 123456789), 0, "2026-01-02T03:04:05.123456789Z"},
      {At(2026, 1, 2, 3, 4, 5, 1000), 0, "2026-01-02T03:04:05.000001Z"},
      {At(2026, 1, 2, 23, 30, 0), 8 * 3600, "2026-01-03T07:30:00+08:00"},
      {At(2026, 1, 2, 3, 0, 0), -(5 * 3600 + 30 * 60), "2026-01-01T21:30:00-05:30"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatRFC3339(c.t, c.offset), c.want);
}

TEST(Rfc3339, ParsesAndKeepsTheOffset) {
  auto z = ParseRFC3339("2026-01-03T07:30:00.25+08:00");
  ASSERT_TRUE(z);
  // 07:30 at eight hours ahead of UTC is 23:30 the day before.
  EXPECT_EQ(z->time, At(2026, 1, 2, 23, 30, 0, 250000000));
  EXPECT_EQ(z->offset_seconds, 8 * 3600);
  EXPECT_EQ(FormatRFC3339(z->time, z->offset_seconds), "2026-01-03T07:30:00.25+08:00");

  auto zero = ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->time, kZeroTime);
  EXPECT_EQ(FormatRFC3339(kZeroTime), "0001-01-01T00:00:00Z");

  // The year 900 text is well formed but lies outside the nanosecond range; the others break the
  // syntax or the calendar.
  for (const char* bad : {"", "0900-01-01T00:00:00Z", "2026-01-02", "2026-01-02T03:04:05", "2026-13-02T03:04:05Z",
                          "2026-02-30T03:04:05Z", "2026-01-02T03:04:05.Z", "2026-01-02T03:04:05Zx",
                          "2026-01-02T03:04:05+0800"}) {
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
  }
}

}  // namespace
}  // namespace quillmark
