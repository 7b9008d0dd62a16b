/*
 * Formats instants as RFC 3339 or by a strftime-like pattern, parses RFC 3339 text back into an
 * instant, and converts instants to a count of 100-nanosecond ticks. Both formatters pass the
 * instant through break_down, which shifts it by an offset and splits it into calendar fields, and
 * then append those fields to a string. The parser moves one position through the text and builds
 * an instant only once the fields and the clock's range have been checked.
 */
#include "velk/base/time.h"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <cstdint>


namespace velk {
namespace {

using namespace std::chrono;

// An instant split into calendar fields. Those fields are local to `offset`, while `unix_seconds`
// stays in UTC. The defaults agree with each other: 1 January 1970 was a Thursday, day 4.
struct Broken {
  long long year = 1970;
  unsigned month = 1, day = 1, hour = 0, minute = 0, second = 0;
  long long nanos = 0;  // 0 .. 999'999'999
  unsigned yday = 1;    // 1 .. 366
  unsigned wday = 4;    // 0 = Sunday
  long offset = 0;      // seconds east of UTC
  long long unix_seconds = 0;
};

// `t` shifted by `offset` seconds, split into calendar fields.
Broken break_down(system_clock::time_point t, long offset) {
  Broken b;
  b.offset = offset;
  const auto ns = time_point_cast<nanoseconds>(t);
  // floor and not a cast, which would round towards zero: half a second before 1970 is second -1
  // with 500'000'000 nanoseconds.
  b.unix_seconds = floor<seconds>(ns).time_since_epoch().count();
  const auto local = ns + seconds(offset);
  const auto day = floor<days>(local);
  const year_month_day ymd{day};
  // Because the day was floored, this is not negative even before 1970, so the divisions below
  // give proper clock fields.
  const auto tod = local - day;  // 0 .. 1 day
  const auto secs = duration_cast<seconds>(tod).count();
  b.year = static_cast<int>(ymd.year());
  b.month = static_cast<unsigned>(ymd.month());
  b.day = static_cast<unsigned>(ymd.day());
  b.hour = static_cast<unsigned>(secs / 3600);
  b.minute = static_cast<unsigned>(secs / 60 % 60);
  b.second = static_cast<unsigned>(secs % 60);
  b.nanos = (tod - seconds(secs)).count();
  // Days since 1 January, plus one: 1 February is 31 days on and gives 32.
  b.yday = static_cast<unsigned>((day - sys_days(ymd.year() / January / 1)).count() + 1);
  b.wday = weekday(day).c_encoding();
  return b;
}

// Rounds up to a width of 0, 3, 6 or 9 digits, so 4 becomes 6 and 12 becomes 9.
int clamp_digits(int d) {
  if (d <= 0) return 0;
  if (d <= 3) return 3;
  if (d <= 6) return 6;
  return 9;
}

// Cuts the extra digits off without rounding, and pads with zeros: 5'678'901 ns at 3 digits is
// divided by 1'000'000 and written as `005`. `digits` indexes kDiv, so it must lie between 0 and
// 9.
void append_fraction(std::string& out, long long nanos, int digits) {
  static constexpr long long kDiv[] = {1'000'000'000, 100'000'000, 10'000'000, 1'000'000, 100'000,
                                       10'000,        1'000,       100,        10,        1};
  fmt::format_to(std::back_inserter(out), "{:0{}d}", nanos / kDiv[digits], digits);
}

void append_year(std::string& out, long long year) {
  if (year >= 0) {
    fmt::format_to(std::back_inserter(out), "{:04d}", year);
  } else {
    // The sign is written apart because the width would otherwise count it: year -5 gives `-0005`,
    // not `-005`.
    fmt::format_to(std::back_inserter(out), "-{:04d}", -year);
  }
}

void append_offset(std::string& out, long offset, bool colon) {
  // The sign is taken from the whole offset, since the hours alone can lose it: -1800 seconds has
  // zero hours but must read `-00:30`. Seconds beyond the full minute are dropped.
  const char sign = offset < 0 ? '-' : '+';
  const long a = offset < 0 ? -offset : offset;
  if (colon) {
    fmt::format_to(std::back_inserter(out), "{}{:02d}:{:02d}", sign, a / 3600, a / 60 % 60);
  } else {
    fmt::format_to(std::back_inserter(out), "{}{:02d}{:02d}", sign, a / 3600, a / 60 % 60);
  }
}

constexpr std::array<const char*, 12> kMonthShort = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<const char*, 12> kMonthLong = {"January", "February", "March",     "April",   "May",      "June",
                                                    "July",    "August",   "September", "October", "November", "December"};
constexpr std::array<const char*, 7> kDayShort = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 7> kDayLong = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                 "Thursday", "Friday", "Saturday"};

// Sets `digits` only when it returns true; other widths are not accepted.
bool fraction_digit(char c, int& digits) {
  if (c == '3' || c == '6' || c == '9') {
    digits = c - '0';
    return true;
  }
  return false;
}

}  // namespace

std::string rfc3339(system_clock::time_point t, int fraction_digits, bool z_suffix) {
  const Broken b = break_down(t, 0);
  std::string out;
  out.reserve(36);
  append_year(out, b.year);
  fmt::format_to(std::back_inserter(out), "-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", b.month, b.day, b.hour, b.minute,
                 b.second);
  // A width of zero leaves out the point as well as the digits.
  const int digits = clamp_digits(fraction_digits);
  if (digits > 0) {
    out.push_back('.');
    append_fraction(out, b.nanos, digits);
  }
  out += z_suffix ? "Z" : "+00:00";
  return out;
}

// Picks the shortest of the widths 0, 3, 6 and 9 that loses nothing: 120'000'000 ns needs 3
// digits, 250'000 needs 6 and 1'500 needs 9.
std::string rfc3339_exact(system_clock::time_point t, bool z_suffix) {
  const long long nanos = break_down(t, 0).nanos;
  int digits = 9;
  if (nanos == 0) {
    digits = 0;
  } else if (nanos % 1'000'000 == 0) {
    digits = 3;
  } else if (nanos % 1'000 == 0) {
    digits = 6;
  }
  return rfc3339(t, digits, z_suffix);
}

// Expands `%` codes for the instant shifted by the given offset. Unknown codes and a lone `%` at
// the end are copied as they stand, so a bad pattern shows up in the output and does not fail.
std::string format_time(system_clock::time_point t, std::string_view pattern, long utc_offset_seconds) {
  const long offset = utc_offset_seconds;
  const Broken b = break_down(t, offset);
  std::string out;
  out.reserve(pattern.size() + 16);
  auto put2 = [&](unsigned v) { fmt::format_to(std::back_inserter(out), "{:02d}", v); };
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c != '%' || i + 1 == pattern.size()) {
      out.push_back(c);
      continue;
    }
    const char s = pattern[++i];
    int digits = 0;
    switch (s) {
      case 'Y': append_year(out, b.year); break;
      case 'm': put2(b.month); break;
      case 'd': put2(b.day); break;
      case 'e': fmt::format_to(std::back_inserter(out), "{:2d}", b.day); break;
      case 'H': put2(b.hour); break;
      case 'M': put2(b.minute); break;
      case 'S': put2(b.second); break;
      // The remainder of a negative year is negative in C++, so 100 is added and the remainder
      // taken again: year -5 gives 95.
      case 'y': put2(static_cast<unsigned>(((b.year % 100) + 100) % 100)); break;
      case 'j': fmt::format_to(std::back_inserter(out), "{:03d}", b.yday); break;
      case 'b': out += kMonthShort[b.month - 1]; break;
      case 'B': out += kMonthLong[b.month - 1]; break;
      case 'a': out += kDayShort[b.wday]; break;
      case 'A': out += kDayLong[b.wday]; break;
      case 'F':
        append_year(out, b.year);
        fmt::format_to(std::back_inserter(out), "-{:02d}-{:02d}", b.month, b.day);
        break;
      case 'T': fmt::format_to(std::back_inserter(out), "{:02d}:{:02d}:{:02d}", b.hour, b.minute, b.second); break;
      // Seconds since the Unix epoch, which the offset does not change.
      case 's': fmt::format_to(std::back_inserter(out), "{}", b.unix_seconds); break;
      case 'z': append_offset(out, b.offset, false); break;
      case 'n': out.push_back('\n'); break;
      case 't': out.push_back('\t'); break;
      case '%': out.push_back('%'); break;
      case ':':
        if (i + 1 < pattern.size() && pattern[i + 1] == 'z') {
          ++i;
          append_offset(out, b.offset, true);
        } else {
          out += "%:";
        }
        break;
      case '.':
        // `%.3f`, `%.6f` and `%.9f` write the point and the digits. For anything else only `%.` is
        // written here, and the loop copies the rest, so `%.5f` comes out as it went in.
        if (i + 2 < pattern.size() && fraction_digit(pattern[i + 1], digits) && pattern[i + 2] == 'f') {
          i += 2;
          out.push_back('.');
          append_fraction(out, b.nanos, digits);
        } else {
          out += "%.";
        }
        break;
      default:
        // `%3f`, `%6f` and `%9f` write the digits without a point.
        if (i + 1 < pattern.size() && fraction_digit(s, digits) && pattern[i + 1] == 'f') {
          ++i;
          append_fraction(out, b.nanos, digits);
        } else {
          out.push_back('%');
          out.push_back(s);
        }
        break;
    }
  }
  return out;
}

// Returns nullopt unless the whole text matches: a date, `T`, `t` or a space, a time with seconds,
// an optional fraction, and then a zone, which is required.
std::optional<system_clock::time_point> parse_rfc3339(std::string_view s) {
  std::size_t pos = 0;
  // Reads exactly `n` digits. On failure neither the position nor `out` changes.
  auto digits = [&](std::size_t n, int& out) {
    if (pos + n > s.size()) return false;
    int v = 0;
    for (std::size_t k = 0; k < n; ++k) {
      const char c = s[pos + k];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    out = v;
    pos += n;
    return true;
  };
  // Consumes the character only if it matches, so alternatives can be chained with `||`.
  auto lit = [&](char c) {
    if (pos < s.size() && s[pos] == c) {
      ++pos;
      return true;
    }
    return false;
  };
  int y, mo, d, h, mi, se;
  if (!digits(4, y) || !lit('-') || !digits(2, mo) || !lit('-') || !digits(2, d)) return std::nullopt;
  if (!(lit('T') || lit('t') || lit(' '))) return std::nullopt;
  if (!digits(2, h) || !lit(':') || !digits(2, mi) || !lit(':') || !digits(2, se)) return std::nullopt;
  long long nanos = 0;
  if (lit('.')) {
    int count = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are consumed but dropped, so the fraction is cut and not rounded.
      if (count < 9) {
        nanos = nanos * 10 + (s[pos] - '0');
      }
      ++count;
      ++pos;
    }
    if (count == 0) return std::nullopt;
    // Scales a short fraction up to nanoseconds: `.25` leaves 25 after two digits, and seven steps
    // make it 250'000'000.
    for (int k = count; k < 9; ++k) nanos *= 10;
  }
  long offset = 0;
  if (lit('Z') || lit('z')) {
    offset = 0;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    const bool negative = s[pos] == '-';
    ++pos;
    int oh, om;
    if (!digits(2, oh) || !lit(':') || !digits(2, om)) return std::nullopt;
    if (oh > 23 || om > 59) return std::nullopt;
    offset = (oh * 3600L + om * 60L) * (negative ? -1 : 1);
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  const year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // ok() knows month lengths and leap years, so 30 February is refused. A seconds field of 60 is
  // refused too.
  if (!ymd.ok() || h > 23 || mi > 59 || se > 59) return std::nullopt;
  // In whole seconds first (no year 0000-9999 overflows them), then only an
  // instant the clock's own duration can hold.
  const std::int64_t secs =
      (sys_days(ymd) + hours(h) + minutes(mi) + seconds(se) - seconds(offset)).time_since_epoch().count();
  using Rep = system_clock::duration::rep;
  constexpr std::int64_t kPerSecond = system_clock::duration::period::den / system_clock::duration::period::num;
  // One second is kept spare at both ends so that adding the fraction cannot overflow. With a
  // nanosecond clock this admits roughly the years 1677 to 2262.
  if (secs > std::numeric_limits<Rep>::max() / kPerSecond - 1 || secs < std::numeric_limits<Rep>::min() / kPerSecond + 1) {
    return std::nullopt;
  }
  return system_clock::time_point(duration_cast<system_clock::duration>(seconds(secs) + nanoseconds(nanos)));
}

std::uint64_t file_time_of(std::chrono::system_clock::time_point t) {
  const auto ticks =
      std::chrono::duration_cast<std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>>(t.time_since_epoch())
          .count();
  // An instant before the zero point of file time gives 0; converted to unsigned, a negative sum
  // would become a huge number.
  if (ticks < -static_cast<std::int64_t>(kFileTimeUnixEpoch)) return 0;
  return static_cast<std::uint64_t>(ticks + static_cast<std::int64_t>(kFileTimeUnixEpoch));
}

}  // namespace velk
