// Wall clock and monotonic clock.
#pragma once

#include <chrono>

#include "velk/platform/facility.h"

namespace velk::platform {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point wall_now() const = 0;
  virtual std::chrono::steady_clock::time_point monotonic_now() const = 0;
  // Offset of local time from UTC at the given instant, in seconds east.
  virtual long utc_offset_seconds(std::chrono::system_clock::time_point at) const = 0;
};

inline Clock& clock() { return current<Clock>(); }

}  // namespace velk::platform
