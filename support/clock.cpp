/*
 * Turns the platform clock's current instant into Unix counts, text and unique stamps. The only
 * state kept here is the last stamp inside unique_stamp_ms(), which the threads of the process
 * share without a lock.
 */
#include "support/clock.h"

#include <atomic>
#include <limits>

#include <velk/platform/clock.h>

namespace velk {
namespace {

template <class Unit>
std::uint64_t unix_now() {
  const auto n = std::chrono::duration_cast<Unit>(platform::clock().wall_now().time_since_epoch()).count();
  // A negative count must be caught before the cast, which would turn it into a huge unsigned
  // value.
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

}  // namespace

std::uint64_t unix_now_secs() { return unix_now<std::chrono::seconds>(); }
std::uint64_t unix_now_ms() { return unix_ms_from_file_time(file_time_of(platform::clock().wall_now())); }
std::uint64_t unix_now_ns() { return unix_now<std::chrono::nanoseconds>(); }

std::int64_t unique_stamp_ms(std::int64_t ms) {
  static std::atomic<std::int64_t> last{std::numeric_limits<std::int64_t>::min()};
  std::int64_t seen = last.load(std::memory_order_relaxed);
  while (true) {
    // After a stamp of 1000, an `ms` of 1000 or 990 gives 1001 and 1005 gives 1005. At the largest
    // value `seen + 1` would overflow, so `ms` is returned as it is.
    const std::int64_t next = (ms > seen || seen == std::numeric_limits<std::int64_t>::max()) ? ms : seen + 1;
    // A failed exchange loads the current stamp into `seen`, so the next round computes from what
    // another thread just stored.
    if (last.compare_exchange_weak(seen, next, std::memory_order_relaxed)) return next;
  }
}

std::int64_t unique_now_ms() {
  return unique_stamp_ms(
      std::chrono::duration_cast<std::chrono::milliseconds>(platform::clock().wall_now().time_since_epoch()).count());
}

std::string now_rfc3339(int fraction_digits, bool z_suffix) {
  return rfc3339(platform::clock().wall_now(), fraction_digits, z_suffix);
}

std::string now_rfc3339_exact() { return rfc3339_exact(platform::clock().wall_now(), false); }

std::string format_time(std::chrono::system_clock::time_point t, std::string_view pattern, TimeZone zone) {
  const long offset = zone == TimeZone::Local ? platform::clock().utc_offset_seconds(t) : 0;
  return format_time(t, pattern, offset);
}

}  // namespace velk
