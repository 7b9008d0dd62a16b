/*
 * Checks how times are written, read and counted, and that unique stamps never repeat. Functions
 * that ask for the present time or the local offset get a FakeClock through ScopedOverride, so the
 * results do not depend on the machine; plain conversions take time points built by at().
 * unique_stamp_ms remembers earlier calls in the process, so its test measures from the first
 * stamp it draws.
 */
#include "support/clock.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include <velk/platform/clock.h>

#include "fake_clock.h"

namespace velk {
namespace {

using namespace std::chrono;

// Builds a UTC time point from calendar parts. The cast is needed because the sum is in
// nanoseconds, while the system clock's own unit may be coarser; anything finer is cut off.
system_clock::time_point at(int y, unsigned m, unsigned d, int hh, int mm, int ss, long long ns = 0) {
  return time_point_cast<system_clock::duration>(sys_days(year(y) / month(m) / day(d)) + hours(hh) + minutes(mm) +
                                                 seconds(ss) + nanoseconds(ns));
}

TEST(Rfc3339, DigitsAndSuffixes) {
  struct Case {
    system_clock::time_point t;
    int digits;
    bool z;
    const char* want;
  };
  const auto leap = at(2024, 2, 29, 23, 59, 59, 123456789);
  // The calendar rows cover both century rules: 2000 is a leap year and has a 29 February, while
  // 2100 is not, so one day after its 28 February is 1 March.
  const Case cases[] = {
      {leap, 0, true, "2024-02-29T23:59:59Z"},
      {leap, 3, true, "2024-02-29T23:59:59.123Z"},
      {leap, 6, false, "2024-02-29T23:59:59.123456+00:00"},
      {leap, 9, false, "2024-02-29T23:59:59.123456789+00:00"},
      // Truncated, never rounded up into the next second.
      {at(1999, 12, 31, 23, 59, 59, 999999999), 3, true, "1999-12-31T23:59:59.999Z"},
      {at(1970, 1, 1, 0, 0, 0), 6, true, "1970-01-01T00:00:00.000000Z"},
      // Before the epoch the fraction still counts forward within the second.
      {system_clock::time_point(milliseconds(-500)), 3, true, "1969-12-31T23:59:59.500Z"},
      {at(2000, 2, 29, 12, 0, 0), 0, false, "2000-02-29T12:00:00+00:00"},
      {at(2100, 2, 28, 0, 0, 0) + days(1), 0, true, "2100-03-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rfc3339(c.t, c.digits, c.z), c.want);
  }
}

TEST(Rfc3339, NowComesFromThePlatformClock) {
  platform::testing::FakeClock clock(at(2023, 7, 4, 5, 6, 7, 890000000));
  platform::ScopedOverride<platform::Clock> use(clock);
  EXPECT_EQ(now_rfc3339(3, false), "2023-07-04T05:06:07.890+00:00");
}

// Digits come in groups of three: none, 3, 6 or 9. A fraction of 0.12 s is therefore written .120,
// 1000 ns needs six digits and 7 ns needs nine.
TEST(Rfc3339, ExactUsesTheFewestDigitsThatHoldTheFraction) {
  EXPECT_EQ(rfc3339_exact(at(2024, 2, 29, 1, 2, 3), true), "2024-02-29T01:02:03Z");
  EXPECT_EQ(rfc3339_exact(at(2024, 2, 29, 1, 2, 3, 120000000), false), "2024-02-29T01:02:03.120+00:00");
  EXPECT_EQ(rfc3339_exact(at(2024, 2, 29, 1, 2, 3, 1000), true), "2024-02-29T01:02:03.000001Z");
  EXPECT_EQ(rfc3339_exact(at(2024, 2, 29, 1, 2, 3, 7), true), "2024-02-29T01:02:03.000000007Z");
  EXPECT_EQ(rfc3339_exact(system_clock::time_point(milliseconds(-250)), true), "1969-12-31T23:59:59.750Z");
}

// The three counts cut off the finer part: 123456789 ns past the second adds 123 to the
// milliseconds. One second before the epoch gives 0, since an unsigned result would otherwise wrap
// to a huge number.
TEST(UnixNow, CountsFromTheEpochOfThePlatformClockAndNeverGoesBelowZero) {
  platform::testing::FakeClock clock(at(2023, 11, 14, 22, 13, 20, 123456789));
  platform::ScopedOverride<platform::Clock> use(clock);
  EXPECT_EQ(unix_now_secs(), 1'700'000'000u);
  EXPECT_EQ(unix_now_ms(), 1'700'000'000'123u);
  EXPECT_EQ(unix_now_ns(), 1'700'000'000'123'456'789u);
  clock.set(system_clock::time_point(seconds(-1)));
  EXPECT_EQ(unix_now_secs(), 0u);
  EXPECT_EQ(unix_now_ms(), 0u);
  EXPECT_EQ(unix_now_ns(), 0u);
}

TEST(UnixNow, FileTimeArithmetic) {
  struct Case {
    std::uint64_t file_time, ms;
  };
  // 10,000 file time units make one millisecond, and a part of one is dropped: 9,999 gives 0 and
  // 19,999,999 gives 1999. Values before the Unix epoch give 0. The largest input shows that
  // nothing overflows on the way.
  for (const Case& c : {Case{0, 0}, Case{kFileTimeUnixEpoch - 1, 0}, Case{kFileTimeUnixEpoch, 0},
                        Case{kFileTimeUnixEpoch + 9'999, 0}, Case{kFileTimeUnixEpoch + 10'000, 1},
                        Case{kFileTimeUnixEpoch + 10'000'000, 1000}, Case{kFileTimeUnixEpoch + 19'999'999, 1999},
                        Case{133'444'736'001'234'567ull, 1'700'000'000'123ull},
                        Case{UINT64_MAX, (UINT64_MAX - kFileTimeUnixEpoch) / 10'000}}) {
    EXPECT_EQ(unix_ms_from_file_time(c.file_time), c.ms) << c.file_time;
  }
  EXPECT_EQ(file_time_of(system_clock::time_point(seconds(0))), kFileTimeUnixEpoch);
}

TEST(FormatTime, PatternsInUtcAndLocalTime) {
  platform::testing::FakeClock clock;
  platform::ScopedOverride<platform::Clock> use(clock);
  struct Case {
    system_clock::time_point t;
    long offset;
    TimeZone zone;
    const char* pattern;
    const char* want;
  };
  const auto leap = at(2024, 2, 29, 23, 59, 59, 123456789);
  // At +05:30, 23:59:59 on 29 February becomes 05:29:59 on 1 March. The 7200 row asks for UTC, so
  // its offset must have no effect. Day 060 is 31 days of January plus 29. Directives that are not
  // known are copied as they stand.
  const Case cases[] = {
      // The start-up log's stamp, crossing into March in local time.
      {leap, 5 * 3600 + 1800, TimeZone::Local, "%Y-%m-%dT%H:%M:%S%.3f%z", "2024-03-01T05:29:59.123+0530"},
      {leap, -(3 * 3600 + 1800), TimeZone::Local, "%F %T%:z", "2024-02-29 20:29:59-03:30"},
      {leap, 7200, TimeZone::Utc, "%F %T %z", "2024-02-29 23:59:59 +0000"},
      {leap, 0, TimeZone::Utc, "%Y%m%d%H%M%S", "20240229235959"},
      {leap, 0, TimeZone::Utc, "%.6f|%.9f|%3f|%6f|%9f", ".123456|.123456789|123|123456|123456789"},
      {leap, 0, TimeZone::Utc, "%a %A %b %B %e %y %j", "Thu Thursday Feb February 29 24 060"},
      {at(2024, 12, 31, 1, 2, 3), 0, TimeZone::Utc, "%j %a", "366 Tue"},
      {at(2023, 12, 31, 1, 2, 3), 0, TimeZone::Utc, "%j", "365"},
      {at(2024, 3, 5, 1, 2, 3), 0, TimeZone::Utc, "[%e] %s", "[ 5] 1709600523"},
      // Plain text, an escaped percent, unknown and cut-off directives.
      {leap, 0, TimeZone::Utc, "100%% at %H%Q %.2f %:x %", "100% at 23%Q %.2f %:x %"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    // One clock serves all rows, so the offset has to be set before each call; otherwise the
    // previous row's would be used.
    clock.set_utc_offset_seconds(c.offset);
    EXPECT_EQ(format_time(c.t, c.pattern, c.zone), c.want);
  }
}

TEST(ParseRfc3339, AcceptsTheFormsAndRefusesTheRest) {
  struct Good {
    const char* text;
    system_clock::time_point want;
  };
  // The offset is subtracted to reach UTC: 00:30 at +01:30 is 23:00 the day before, and 20:00 at
  // -04:00 is the next midnight. Lower-case t and z and a space as separator are accepted, and
  // digits past the ninth are dropped.
  const Good good[] = {
      {"2024-02-29T23:59:59Z", at(2024, 2, 29, 23, 59, 59)},
      {"2024-02-29T23:59:59.5+00:00", at(2024, 2, 29, 23, 59, 59, 500000000)},
      {"2024-03-01t00:30:00.123456789+01:30", at(2024, 2, 29, 23, 0, 0, 123456789)},
      {"2024-02-29 20:00:00-04:00", at(2024, 3, 1, 0, 0, 0)},
      {"2024-02-29T00:00:00.1234567899z", at(2024, 2, 29, 0, 0, 0, 123456789)},
  };
  for (const auto& g : good) {
    const auto got = parse_rfc3339(g.text);
    ASSERT_TRUE(got.has_value()) << g.text;
    EXPECT_EQ(*got, g.want) << g.text;
  }
  for (const char* bad : {"", "2023-02-29T00:00:00Z", "2024-13-01T00:00:00Z", "2024-01-01T24:00:00Z",
                          "2024-01-01T00:60:00Z", "2024-01-01T00:00:00", "2024-01-01T00:00:00.Z",
                          "2024-01-01T00:00:00+0100", "2024-01-01T00:00:00Z ", "2024-1-01T00:00:00Z",
                          "2024-01-01T00:00:00+24:00",
                          // Real dates that the system clock cannot hold: refused, never wrapped.
                          "9999-12-31T23:59:59Z", "0001-01-01T00:00:00Z"}) {
    EXPECT_FALSE(parse_rfc3339(bad).has_value()) << bad;
  }
  const auto t = at(2031, 5, 6, 7, 8, 9, 10);
  // Nine digits keep the 10 ns, so writing and reading give the same time point.
  EXPECT_EQ(parse_rfc3339(rfc3339(t, 9, true)), t);
}

TEST(UniqueStamp, StrictlyIncreasingWithinTheProcessAcrossThreads) {
  // A clock that stands still still gives every caller a stamp of its own.
  const std::int64_t first = unique_stamp_ms(1'000);
  // Only a lower bound, because an earlier call in the same process may already have pushed the
  // stamps past 1,000.
  EXPECT_GE(first, 1'000);
  EXPECT_EQ(unique_stamp_ms(1'000), first + 1);
  // A time ahead of the last stamp is used unchanged. One behind it, such as 5, gives the last
  // stamp plus one: first + 100 becomes first + 101.
  EXPECT_EQ(unique_stamp_ms(first + 100), first + 100);
  EXPECT_EQ(unique_stamp_ms(5), first + 101);
  std::vector<std::vector<std::int64_t>> seen(4);
  std::vector<std::thread> threads;
  for (auto& mine : seen) {
    // Each thread fills its own inner vector, and the outer one does not change size meanwhile, so
    // only the stamps are shared between threads.
    threads.emplace_back([&mine] {
      for (int i = 0; i < 1000; ++i) mine.push_back(unique_stamp_ms(7));
    });
  }
  // The vectors may be read only after all threads have ended.
  for (auto& t : threads) t.join();
  std::set<std::int64_t> all;
  for (const auto& mine : seen) {
    for (std::size_t i = 1; i < mine.size(); ++i) EXPECT_LT(mine[i - 1], mine[i]);
    all.insert(mine.begin(), mine.end());
  }
  // Four threads with 1,000 stamps each: a set drops duplicates, so any stamp given twice would
  // make it smaller than 4,000.
  EXPECT_EQ(all.size(), 4000u);
}

}  // namespace
}  // namespace velk
