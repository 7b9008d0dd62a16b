/*
 * Fills the two reports from a default-built SpaceMapReport, so the lists stay empty and the
 * counts zero without being set here, and writes a category through the JSON word table of the
 * header.
 */
#include "care/space_map/space_map.h"

#include "support/clock.h"

namespace velk::care {

SpaceMapReport space_map_scan_windows(const SpaceMapScanRequest& request) {
  SpaceMapReport r;
  r.ok = true;
  r.summary = kSpaceMapUnavailableSummary;
  r.platformNote = kSpaceMapPlatformNote;
  r.root = request.root;
  r.fullDiskApproved = request.fullDiskApproved;
  r.scannedAt = now_rfc3339_exact();
  return r;
}

SpaceMapReport space_map_scan_failure_report(std::string_view failure) {
  // `ok` keeps its default of false, which marks the failure.
  SpaceMapReport r;
  r.summary = "Space map worker failed: ";
  r.summary.append(failure);
  r.platformNote = "Worker join failed.";
  r.scannedAt = now_rfc3339_exact();
  return r;
}

void serialize_space_category(SpaceCategory category, json::Writer& w) {
  w.key("category");
  json::write(w, category);
}

}  // namespace velk::care
