/*
 * Runs the walk over the drive roots through the caller's runner and cuts its report down to the
 * page's answer, passing failures on as text.
 */
#include "scanning/av_criteria/full_scan.h"

#include <utility>

#include "scanning/scan_ext/schedule/schedule_pass.h"

namespace velk::av_criteria {

FullScanAnswer full_scan_answer(const FullScanReport& r) {
  return {r.seen, r.scanned, r.skipped, r.detections, r.remediated, r.capped, r.summary};
}

Result<FullScanAnswer> full_scan_of(const std::vector<std::filesystem::path>& roots, const FullScanRunner& run_blocking) {
  if (roots.empty()) return err(std::string(kNoDriveRoots));
  // The lambda holds its own copy of the roots, so the task does not depend on the caller's
  // vector.
  auto done = run_blocking([roots] { return full_scan_walk(roots, kFullScanLimits); });
  if (!done) return err("full scan task: " + done.error());
  return full_scan_answer(*done);
}

Result<FullScanAnswer> full_scan(const FullScanRunner& run_blocking) {
  return full_scan_of(existing_drive_roots(), run_blocking);
}

}  // namespace velk::av_criteria
