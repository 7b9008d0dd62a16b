// The id and timestamp texts of session log entries.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>

#include "fleet/session_log/session_log.h"

namespace velk {
namespace {

using namespace std::chrono;

// duration_cast cuts toward zero when the clock's ticks are coarser than a nanosecond, so the 120
// ns and maximum cases need fine ticks to pass.
system_clock::time_point at(std::int64_t ns) { return system_clock::time_point(duration_cast<system_clock::duration>(nanoseconds(ns))); }

TEST(SessionLogTimes, FractionUsesTheFewestDigitsThatHoldTheNanoseconds) {
  struct Case {
    std::int64_t ns;
    const char* text;
  };
  // The value 120 is placed at the millisecond, microsecond and nanosecond step in turn, giving 3,
  // 6 and 9 digits.
  for (const Case& c : {Case{0, "1970-01-01T00:00:00Z"}, Case{5'000'000'000, "1970-01-01T00:00:05Z"},
                        Case{5'120'000'000, "1970-01-01T00:00:05.120Z"}, Case{5'000'120'000, "1970-01-01T00:00:05.000120Z"},
                        Case{5'000'000'120, "1970-01-01T00:00:05.000000120Z"}}) {
    EXPECT_EQ(session_log_timestamp(at(c.ns)), c.text) << c.ns;
  }
  EXPECT_EQ(session_log_id(at(0)), "0");
  // Times before 1970 keep their sign.
  EXPECT_EQ(session_log_id(at(-1'000)), "-1000");
  EXPECT_EQ(session_log_id(at(std::numeric_limits<std::int64_t>::max())), "9223372036854775807");
}

}  // namespace
}  // namespace velk
