/*
 * Calls one function repeatedly on a detached thread, with a process-wide flag that the first call
 * sets and nothing clears.
 */
#include "scanning/scan_modes/scan_scheduler.h"

#include <atomic>
#include <string>
#include <system_error>
#include <thread>
#include "velk/platform/thread_name.h"

namespace velk {

bool start_scan_scheduler(std::function<void()> tick) {
  static std::atomic<bool> started{false};
  if (started.exchange(true)) return false;
  try {
    std::thread([tick = std::move(tick)] {
      velk::platform::name_this_thread(kScanScheduleThreadName);
      for (;;) {
        // The sleep comes first, so the first tick runs 30 seconds after the start.
        std::this_thread::sleep_for(kScanScheduleTick);
        if (tick) tick();
      }
    }).detach();
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

}  // namespace velk
