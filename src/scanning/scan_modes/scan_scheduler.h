#pragma once
// The scan-mode scheduler thread of the window application.

#include <chrono>
#include <functional>

namespace velk {

inline constexpr std::chrono::seconds kScanScheduleTick{30};
inline constexpr const char* kScanScheduleThreadName = "velk-scan-schedule";

// The first call in the process starts the thread "velk-scan-schedule",
// which runs `tick` (the scheduler's due-job check) every 30 seconds for the
// life of the process; later calls do nothing. A failure to start the thread
// is ignored. True when this call started it.
bool start_scan_scheduler(std::function<void()> tick = nullptr);

}  // namespace velk
