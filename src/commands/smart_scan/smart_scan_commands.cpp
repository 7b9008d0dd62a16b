/*
 * Bridges the care scan to the pages: rows leave through the app handle while the task runs, and a
 * task error becomes a report with session metrics captured at that point.
 */
#include "commands/smart_scan/smart_scan_commands.h"

#include <memory>
#include <utility>

#include "care/session_capture/session_capture.h"
#include "dispatch/app_handle.h"
#include "dispatch/runtime.h"

namespace velk::commands::smart_scan {

care::SmartScanReport smart_scan_run(dispatch::App app) {
  std::shared_ptr<dispatch::AppHandle> handle = app.handle;
  // Captures the shared pointer by value, so the handle outlives each copy of this callback.
  care::SmartScanEmit emit = [handle](std::string_view event, std::string_view payload) {
    return handle->emit(event, payload);
  };
  auto done = dispatch::run_blocking([emit] { return care::smart_scan_steps(emit); });
  if (!done) return care::smart_scan_failure_report(done.error(), care::capture_session_metrics());
  return std::move(*done);
}

}  // namespace velk::commands::smart_scan
