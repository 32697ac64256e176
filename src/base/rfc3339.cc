/*
 * Converts between a nanosecond instant and its RFC 3339 text. Formatting shifts the instant by
 * the zone offset and writes the local fields; parsing reads local fields and takes the offset off
 * again, so handing a parsed offset back to the formatter keeps the zone. Both treat kZeroTime
 * apart, since the count cannot hold year 1.
 */
#include "base/rfc3339.h"

#include <cstdio>

namespace quillmark {

namespace {

// Checks the bounds itself and sets out only on success; signs and blanks fail.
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
  // Tested before the offset is added, because kZeroTime is the lowest count and a negative offset
  // would overflow it.
  if (t == kZeroTime) return "0001-01-01T00:00:00Z";
  const Time local = t + seconds(offset_seconds);
  // floor rounds towards the past, so one nanosecond before 1970 falls on 1969-12-31 at
  // 23:59:59.999999999 instead of giving a negative time of day.
  const auto day = floor<days>(local);
  const year_month_day ymd(day);
  const hh_mm_ss hms(floor<nanoseconds>(local - day));
  const int year = static_cast<int>(ymd.year());
  // Digit by digit: this runs for every time in every event written, and printf's
  // parsing of its format costs more than the rest.
  char buf[64];
  auto two = [](char* p, unsigned v) {
    p[0] = static_cast<char>('0' + v / 10);
    p[1] = static_cast<char>('0' + v % 10);
  };
  size_t n = 0;
  if (year < 0 || year > 9999) {
    n = static_cast<size_t>(std::snprintf(
        buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", year, static_cast<unsigned>(ymd.month()),
        static_cast<unsigned>(ymd.day()), static_cast<int>(hms.hours().count()),
        static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count())));
  } else {
    two(buf, static_cast<unsigned>(year / 100));
    two(buf + 2, static_cast<unsigned>(year % 100));
    buf[4] = '-';
    two(buf + 5, static_cast<unsigned>(ymd.month()));
    buf[7] = '-';
    two(buf + 8, static_cast<unsigned>(ymd.day()));
    buf[10] = 'T';
    two(buf + 11, static_cast<unsigned>(hms.hours().count()));
    buf[13] = ':';
    two(buf + 14, static_cast<unsigned>(hms.minutes().count()));
    buf[16] = ':';
    two(buf + 17, static_cast<unsigned>(hms.seconds().count()));
    n = 19;
  }
  long long frac = hms.subseconds().count();
  if (frac != 0) {
    buf[n++] = '.';
    char digits[9];
    // Filled from the right to keep leading zeros: 50000000 becomes 050000000, which is then cut
    // to .05.
    for (int i = 8; i >= 0; --i) {
      digits[i] = static_cast<char>('0' + frac % 10);
      frac /= 10;
    }
    int len = 9;
    while (len > 0 && digits[len - 1] == '0') --len;
    for (int i = 0; i < len; ++i) buf[n++] = digits[i];
  }
  if (offset_seconds == 0) {
    buf[n++] = 'Z';
  } else {
    int off = offset_seconds;
    buf[n++] = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    two(buf + n, static_cast<unsigned>(off / 3600 % 100));
    buf[n + 2] = ':';
    two(buf + n + 3, static_cast<unsigned>((off / 60) % 60));
    n += 5;
  }
  return std::string(buf, n);
}

Result<ZonedTime> ParseRFC3339(std::string_view s) {
  using namespace std::chrono;
  int y, mo, d, h, mi, sec;
  // The length test comes before the direct indexing; 20 is the 19 characters up to the seconds
  // plus at least a Z.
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
      // Digits past the ninth are dropped, not rounded.
      if (pos - start < 9) frac = frac * 10 + (s[pos] - '0');
      ++pos;
    }
    size_t n = pos - start;
    if (n == 0) return Fail("invalid time");
    // Scales to nanoseconds: .5 is read as 5 and multiplied by ten eight times, giving 500000000.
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
  // Refuses dates such as February 30, and also a leap second written as 60.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return Fail("invalid time");
  // Must precede the range check, which would refuse year 1.
  if (y == 1 && mo == 1 && d == 1 && h == 0 && mi == 0 && sec == 0 && frac == 0 && offset == 0) {
    return ZonedTime{kZeroTime, 0};
  }
  // A nanosecond count reaches from 1678 to 2261.
  if (y < 1678 || y > 2261) return Fail("time out of range");
  // Whole years leave room at both ends of the count, so subtracting an offset of up to 23:59
  // cannot overflow.
  Time local = sys_days(ymd) + hours(h) + minutes(mi) + seconds(sec) + nanoseconds(frac);
  return ZonedTime{local - seconds(offset), offset};
}

}  // namespace quillmark
