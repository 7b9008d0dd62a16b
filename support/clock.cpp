#include "support/clock.h"

#include <velk/platform/clock.h>

namespace velk {
namespace {

template <class Unit>
std::uint64_t unix_now() {
  const auto n = std::chrono::duration_cast<Unit>(platform::clock().wall_now().time_since_epoch()).count();
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

}  // namespace

std::uint64_t unix_now_secs() { return unix_now<std::chrono::seconds>(); }
std::uint64_t unix_now_ms() { return unix_ms_from_file_time(file_time_of(platform::clock().wall_now())); }
std::uint64_t unix_now_ns() { return unix_now<std::chrono::nanoseconds>(); }

std::string now_rfc3339(int fraction_digits, bool z_suffix) {
  return rfc3339(platform::clock().wall_now(), fraction_digits, z_suffix);
}

std::string now_rfc3339_exact() { return rfc3339_exact(platform::clock().wall_now(), false); }

std::string format_time(std::chrono::system_clock::time_point t, std::string_view pattern, TimeZone zone) {
  const long offset = zone == TimeZone::Local ? platform::clock().utc_offset_seconds(t) : 0;
  return format_time(t, pattern, offset);
}

}  // namespace velk
