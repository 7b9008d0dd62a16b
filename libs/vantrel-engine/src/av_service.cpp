/*
 * Runs callers' work on one process-wide core, created on first use, and restarts a scan budget
 * window once its length has passed.
 */
#include "vantrel/engine/av_service.h"

#include <algorithm>
#include <vector>

#include "support/clock.h"

namespace velk::engine {

namespace {

EngineLock<std::unique_ptr<ServiceCore>>& front_slot() {
  static auto* slot = new EngineLock<std::unique_ptr<ServiceCore>>();
  return *slot;
}

}  // namespace

bool with_av_service_core(const std::function<void(ServiceCore&)>& fn) {
  // Held while fn runs, so fn must not call back in here; an exception leaving it poisons the slot
  // and later calls return false.
  auto guard = front_slot().lock();
  if (!guard.ok()) return false;
  auto& core = **guard;
  if (!core) core = open_service_core({});
  fn(*core);
  return true;
}

ResponseRefusal kill_not_admitted(std::uint32_t /*pid*/) { return ResponseRefusal{}; }

std::uint64_t rate_window_tick(ScanBudgetWindow& w) {
  const std::uint64_t now = velk::unix_now_ms();
  // A clock set back counts as zero elapsed; the unsigned difference would otherwise wrap.
  const std::uint64_t elapsed = now > w.startMs ? now - w.startMs : 0;
  const std::uint64_t length = w.lengthSecs * 1000 + w.lengthNanos / 1000000;
  if (elapsed >= length) {
    w.startMs = now;
    w.usedTimeMs = 0;
    w.usedBytes = 0;
  }
  return now;
}

}  // namespace velk::engine
