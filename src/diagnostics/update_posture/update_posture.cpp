/*
 * Answers an update scan with a fixed text record in place of an enumeration. The task builds that
 * record on a blocking worker, and a join without a result becomes a failure record of the same
 * type. Both leave ok false, the item list empty and the counts at zero, so a caller tells them
 * apart by their texts.
 */
#include "diagnostics/update_posture/update_posture.h"

#include "dispatch/runtime.h"
#include "support/clock.h"

namespace velk::diagnostics {

UpdatePostureScan update_posture_scan_record() {
  UpdatePostureScan s;
  s.summary = "Unavailable: Update & Patch Posture enumeration is not implemented on Windows yet.";
  s.platformNote =
      "TODO (Windows session): Uninstall registry + Get-AppxPackage + winget catalogue matching + Windows Update COM. "
      "Until then VELK does not invent outdated counts or CVE totals on this host.";
  s.scannedAt = now_rfc3339_exact();
  return s;
}

UpdatePostureScan update_posture_scan_failed(std::string_view what) {
  UpdatePostureScan s;
  s.summary = "Update posture scan worker failed: " + std::string(what);
  s.platformNote = "Worker join failed.";
  s.scannedAt = now_rfc3339_exact();
  return s;
}

UpdatePostureScan update_posture_scan_task() {
  auto done = dispatch::join_blocking([] { return update_posture_scan_record(); });
  if (done) return std::move(*done);
  return update_posture_scan_failed(done.error().describe());
}

}  // namespace velk::diagnostics
