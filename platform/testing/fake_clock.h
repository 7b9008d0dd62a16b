// Clock double: fixed time that a test moves, optionally advancing by itself
// on every reading.
#pragma once

#include <chrono>
#include <mutex>

#include <velk/platform/clock.h>

namespace velk::platform::testing {

class FakeClock : public Clock {
 public:
  // Starts at `start` (default 2024-01-02T03:04:05.123456789Z), offset 0.
  FakeClock();
  explicit FakeClock(std::chrono::system_clock::time_point start);

  void set(std::chrono::system_clock::time_point t);
  // Moves both the wall and the monotonic clock forward.
  void advance(std::chrono::nanoseconds d);
  // Every later reading of either clock moves both forward by `step` after
  // answering (zero turns it off).
  void set_auto_advance(std::chrono::nanoseconds step);
  // Offset east of UTC reported for every instant.
  void set_utc_offset_seconds(long seconds);

  std::chrono::system_clock::time_point wall_now() const override;
  std::chrono::steady_clock::time_point monotonic_now() const override;
  long utc_offset_seconds(std::chrono::system_clock::time_point at) const override;

 private:
  void tick_locked() const;
  mutable std::mutex mu_;
  mutable std::chrono::system_clock::time_point wall_;
  mutable std::chrono::steady_clock::time_point mono_{std::chrono::hours(1000)};
  std::chrono::nanoseconds step_{0};
  long offset_ = 0;
};

}  // namespace velk::platform::testing
