/*
 * Starts at most one detached background thread per process, which sleeps for kScanScheduleTick
 * and then calls tick, over and over, so the first call comes one interval after the start.
 */
#include "scan_modes/scan_scheduler.h"

#include <pthread.h>

#include <atomic>
#include <string>
#include <system_error>
#include <thread>

namespace velk {

bool start_scan_scheduler(std::function<void()> tick) {
  static std::atomic<bool> started{false};
  if (started.exchange(true)) return false;
  try {
    std::thread([tick = std::move(tick)] {
      // Linux limits a thread name to 15 bytes plus the terminator, and a longer one would be
      // rejected.
      const std::string name(kScanScheduleThreadName);
      ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
      for (;;) {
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
