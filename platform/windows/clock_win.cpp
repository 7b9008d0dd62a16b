/*
 * Supplies the Windows clock behind host_instance<Clock>. Wall and monotonic time come straight
 * from std::chrono, while the UTC offset is found by turning an instant into local time through
 * Win32 and subtracting.
 */
#include "win_text.h"

#include "velk/platform/clock.h"

namespace velk::platform {
namespace {

// 100 ns ticks between 1601-01-01 and 1970-01-01.
constexpr std::int64_t kEpochDelta = 116444736000000000LL;

std::int64_t filetime_ticks(const FILETIME& ft) {
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
}

class WinClock final : public Clock {
 public:
  std::chrono::system_clock::time_point wall_now() const override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point monotonic_now() const override { return std::chrono::steady_clock::now(); }

  // The local time the time-zone rules give for that instant (daylight saving
  // included), minus the instant itself.
  long utc_offset_seconds(std::chrono::system_clock::time_point at) const override {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
    // Scales seconds to 100 ns ticks: second 0 gives exactly kEpochDelta.
    const std::int64_t ticks = static_cast<std::int64_t>(secs) * 10000000LL + kEpochDelta;
    // Instants before 1601 do not fit a FILETIME and report offset 0, as failed conversions do.
    if (ticks < 0) return 0;
    FILETIME utc_ft{static_cast<DWORD>(ticks & 0xFFFFFFFF), static_cast<DWORD>(static_cast<std::uint64_t>(ticks) >> 32)};
    SYSTEMTIME utc{}, local{};
    FILETIME local_ft{};
    if (!::FileTimeToSystemTime(&utc_ft, &utc) || !::SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local) ||
        !::SystemTimeToFileTime(&local, &local_ft)) {
      return 0;
    }
    // Local time two hours ahead differs by 72000000000 ticks, which gives 7200; zones behind UTC
    // give negative values.
    return static_cast<long>((filetime_ticks(local_ft) - ticks) / 10000000LL);
  }
};

}  // namespace

template <>
Clock& host_instance<Clock>() {
  static WinClock instance;
  return instance;
}

}  // namespace velk::platform
