// The process-wide service core through which the window application and the
// resident ask the engine about a single file (the AV-service front scans
// through it; accepted definitions are shared into it).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "vantrel/engine/service_core.h"
#include "velk/base/result.h"

namespace velk::engine {

// Runs `fn` on the process-wide core under the "av service lock", opening the
// core when needed. False when the lock is poisoned.
bool with_av_service_core(const std::function<void(ServiceCore&)>& fn);

struct ResponseRefusal {
  std::string action = "terminate_tree";
  std::string reason = "process kill not admitted";
  bool executed = false;
};
ResponseRefusal kill_not_admitted(std::uint32_t pid);

// The resident's handling budget: time and file bytes per window. The limits
// and the used amounts are the caller's; rate_window_tick only restarts the
// window.
struct ScanBudgetWindow {
  std::uint64_t limitTimeMs = 0, limitBytes = 0;
  std::uint64_t usedTimeMs = 0, usedBytes = 0;
  std::uint64_t startMs = 0;
  std::uint64_t lengthSecs = 0;
  std::uint32_t lengthNanos = 0;
};
std::uint64_t rate_window_tick(ScanBudgetWindow& w);

}  // namespace velk::engine
