/*
 * Takes the time and zone offset from platform::clock() and leaves the formatting to rfc3339 and
 * format_time.
 */
#include "support/clock.h"

#include <velk/platform/clock.h>

namespace velk {

std::string now_rfc3339(int fraction_digits, bool z_suffix) {
  return rfc3339(platform::clock().wall_now(), fraction_digits, z_suffix);
}

std::string format_time(std::chrono::system_clock::time_point t, std::string_view pattern, TimeZone zone) {
  // The offset is the one at t, not now, since daylight saving can change it.
  const long offset = zone == TimeZone::Local ? platform::clock().utc_offset_seconds(t) : 0;
  return format_time(t, pattern, offset);
}

}  // namespace velk
