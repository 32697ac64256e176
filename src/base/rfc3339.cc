/*
 * Turns a nanosecond instant into RFC 3339 text and back. Formatting adds the zone offset before
 * splitting date and time, and parsing subtracts it after putting them together. kZeroTime is a
 * marker rather than a countable instant, so both functions handle it apart, before any
 * arithmetic.
 */
#include "base/rfc3339.h"

#include <cstdio>

namespace quillmark {

namespace {

// Reads exactly n decimal digits at pos, with no sign or blank allowed. It checks the bounds
// itself and leaves out untouched on failure.
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

std::string FormatRFC3339(Time t, int offset_seconds) {
  using namespace std::chrono;
  // kZeroTime is the lowest value of Time, so adding a negative offset to it would overflow.
  if (t == kZeroTime) return "0001-01-01T00:00:00Z";
  const Time local = t + seconds(offset_seconds);
  // Rounding down, not toward zero, keeps the time of day non-negative for instants before 1970.
  const auto day = floor<days>(local);
  const year_month_day ymd(day);
  const hh_mm_ss hms(floor<nanoseconds>(local - day));
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                        static_cast<int>(hms.seconds().count()));
  std::string out(buf, n);
  long long frac = hms.subseconds().count();
  if (frac != 0) {
    char digits[10];
    // Nine padded digits keep the leading zeros: 1000 ns gives 000001000, cut to 000001.
    std::snprintf(digits, sizeof digits, "%09lld", frac);
    int len = 9;
    while (len > 0 && digits[len - 1] == '0') --len;
    out += '.';
    out.append(digits, len);
  }
  if (offset_seconds == 0) {
    out += 'Z';
  } else {
    int off = offset_seconds;
    char sign = '+';
    if (off < 0) {
      sign = '-';
      off = -off;
    }
    n = std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, off / 3600, (off / 60) % 60);
    out.append(buf, n);
  }
  return out;
}

Result<ZonedTime> ParseRFC3339(std::string_view s) {
  using namespace std::chrono;
  int y, mo, d, h, mi, sec;
  // The size test, 19 characters plus at least one for the zone, must come before the separators
  // are indexed.
  if (!Digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2, h) ||
      s[13] != ':' || !Digits(s, 14, 2, mi) || s[16] != ':' || !Digits(s, 17, 2, sec)) {
    return Fail("invalid time");
  }
  size_t pos = 19;
  long long frac = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (pos - start < 9) frac = frac * 10 + (s[pos] - '0');
      ++pos;
    }
    size_t n = pos - start;
    if (n == 0) return Fail("invalid time");
    // Scales to nanoseconds: .25 gives 25 from two digits, then seven more zeros make 250000000.
    for (size_t i = n; i < 9; ++i) frac *= 10;
  }
  int offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return Fail("invalid time");
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return Fail("invalid time");
  }
  if (pos != s.size()) return Fail("invalid time");
  const year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return Fail("invalid time");
  // Must precede the range check, which would refuse year 1.
  if (y == 1 && mo == 1 && d == 1 && h == 0 && mi == 0 && sec == 0 && frac == 0 && offset == 0) {
    return ZonedTime{kZeroTime, 0};
  }
  // A nanosecond count reaches from 1678 to 2261.
  if (y < 1678 || y > 2261) return Fail("time out of range");
  Time local = sys_days(ymd) + hours(h) + minutes(mi) + seconds(sec) + nanoseconds(frac);
  // The year limits lie more than a day inside what Time can hold, so an offset of up to 23:59
  // cannot overflow here.
  return ZonedTime{local - seconds(offset), offset};
}

}  // namespace quillmark
