// Clock helpers over the platform clock: the time texts of "now" and of the
// local zone.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "velk/base/time.h"

namespace velk {

// rfc3339 of platform::clock().wall_now().
std::string now_rfc3339(int fraction_digits, bool z_suffix);

enum class TimeZone { Utc, Local };

// format_time in UTC, or shifted by platform::clock().utc_offset_seconds(t)
// for TimeZone::Local.
std::string format_time(std::chrono::system_clock::time_point t, std::string_view pattern, TimeZone zone);

}  // namespace velk
