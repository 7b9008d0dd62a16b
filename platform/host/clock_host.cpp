/*
 * Answers wall time, monotonic time and the local UTC offset from the system's clocks, through one
 * process-wide object built at its first use.
 */
#include <ctime>

#include "velk/platform/clock.h"

namespace velk::platform {
namespace {

class HostClock final : public Clock {
 public:
  std::chrono::system_clock::time_point wall_now() const override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point monotonic_now() const override { return std::chrono::steady_clock::now(); }
  long utc_offset_seconds(std::chrono::system_clock::time_point at) const override {
    const std::time_t t = std::chrono::system_clock::to_time_t(at);
    std::tm local{};
    // A time whose local year cannot be represented gives offset 0, the same answer as UTC.
    if (localtime_r(&t, &local) == nullptr) return 0;
    return local.tm_gmtoff;
  }
};

}  // namespace

template <>
Clock& host_instance<Clock>() {
  static HostClock instance;
  return instance;
}

}  // namespace velk::platform
