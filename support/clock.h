// Clock helpers over the platform clock: "now" as Unix time and as text, and
// the time texts of the local zone.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "velk/base/time.h"

namespace velk {

// platform::clock().wall_now() as whole seconds, milliseconds or nanoseconds
// since 1970-01-01T00:00:00Z (truncated); 0 for an instant before it.
std::uint64_t unix_now_secs();
std::uint64_t unix_now_ms();
std::uint64_t unix_now_ns();

// A millisecond stamp for ids that carry the time ("le-", "cmp-", the
// session ids): `ms` itself, unless it is not later than the last stamp this
// process handed out, in which case that one + 1. Strictly increasing within
// the process, also when calls come from several threads in one millisecond.
std::int64_t unique_stamp_ms(std::int64_t ms);
// unique_stamp_ms of platform::clock().wall_now().
std::int64_t unique_now_ms();

// rfc3339 of platform::clock().wall_now().
std::string now_rfc3339(int fraction_digits, bool z_suffix);
// rfc3339_exact of platform::clock().wall_now() with the offset "+00:00".
std::string now_rfc3339_exact();

enum class TimeZone { Utc, Local };

// format_time in UTC, or shifted by platform::clock().utc_offset_seconds(t)
// for TimeZone::Local.
std::string format_time(std::chrono::system_clock::time_point t, std::string_view pattern, TimeZone zone);

}  // namespace velk
