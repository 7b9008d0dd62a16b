// The smart scan: the one-click entry of the care tools. Five read-only
// checks run one after the other (session metrics, the storage cleanup
// catalogue, the declutter scan of Downloads and of the home folder, the
// security posture and the privacy footprint); each sends a "run" row when
// it starts and an "ok" row when it ends to the pages as the event
// "smart-scan-progress", and the combined report carries every row, the full
// cleanup catalogue, the recommendations and a one-line summary. Nothing is
// deleted or changed.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "care/cleanup/cleanup.h"
#include "care/declutter/declutter.h"
#include "maintenance/field_care/step_row.h"
#include "maintenance/session_metrics/session_metrics.h"
#include "posture/privacy/privacy_review.h"
#include "posture/security_posture/posture_report.h"
#include "velk/base/json/codec.h"
#include "velk/base/result.h"

namespace velk::care {

struct SmartScanReport {
  std::vector<maintenance::StepRow> steps;
  std::uint64_t reclaimableBytes = 0;
  CleanupScanResult cleanup;
  std::string declutterNote;
  std::uint32_t largeOldCount = 0;    // distinct paths over both declutter runs
  std::uint32_t duplicateGroups = 0;  // distinct groups (by their sets of paths) over both runs
  std::uint32_t postureScore = 0;
  std::string postureVerdict;
  std::uint64_t privacyFootprintBytes = 0;
  maintenance::SessionMetrics metricsBefore;
  std::vector<std::string> recommendations;
  std::string summary;
  std::string scannedAt;
};

// The all-zero before/after delta of the Smart Scan page.
struct SmartScanDelta {
  std::uint64_t bytesReclaimed = 0;
  std::vector<std::string> categories;  // always empty
  std::vector<std::string> quarantineBatchIds;
  std::vector<std::string> startupDisabled;
  std::vector<std::string> maintenanceRun;
  std::vector<std::string> privacyActions;
  std::string note;
};

inline constexpr std::string_view kSmartScanEvent = "smart-scan-progress";
inline constexpr std::string_view kSmartScanWorkerFailed = "Smart Scan worker failed \xE2\x80\x94 retry.";

// The checks the scan runs, one call each in this order. Tests replace them
// with ScopedOverride<SmartScanChecks>.
class SmartScanChecks {
 public:
  virtual ~SmartScanChecks() = default;
  virtual maintenance::SessionMetrics session_metrics() = 0;
  virtual CleanupScanResult cleanup_catalogue() = 0;
  virtual DeclutterReport declutter(std::string_view root) = 0;
  virtual posture::PostureReport security_posture() = 0;
  virtual privacy::PrivacyScanResult privacy_review() = 0;
};

// Where the rows go as events: the event name and the row's compact JSON.
// A failure it answers is ignored.
using SmartScanEmit = std::function<Status(std::string_view event, std::string_view payload)>;

// Builds the row, sends it through `emit` (a failure is ignored) and appends
// it to `rows`.
void push_smart_scan_step(std::vector<maintenance::StepRow>& rows, const SmartScanEmit& emit, std::string_view id,
                          std::string_view label, std::string_view status, std::string_view summary);

// The blocking scan: the five checks, the recommendations and the summary,
// `scannedAt` taken last.
SmartScanReport smart_scan_steps(const SmartScanEmit& emit);

// The recommendations for the checks' figures, in their fixed order; the
// "No high-priority" text alone when none applies.
std::vector<std::string> smart_scan_recommendations(std::uint64_t cleanup_total_bytes, std::uint32_t large_old_count,
                                                    std::string_view posture_verdict,
                                                    std::uint64_t privacy_footprint_bytes);

// The distinct large & old paths and duplicate groups over several declutter
// runs whose folders overlap.
std::uint32_t distinct_large_old_count(const std::vector<const DeclutterReport*>& runs);
std::uint32_t distinct_duplicate_groups(const std::vector<const DeclutterReport*>& runs);

// The report when the scan's worker could not be collected; `metrics` is a
// fresh sample.
SmartScanReport smart_scan_failure_report(std::string_view failure, maintenance::SessionMetrics metrics);

SmartScanDelta smart_scan_empty_delta();

}  // namespace velk::care

template <>
struct velk::json::RecordShape<velk::care::SmartScanReport> {
  using T = velk::care::SmartScanReport;
  static constexpr std::string_view name = "SmartScanReport";
  static constexpr auto fields = std::tuple{field("steps", &T::steps),
                                            field("reclaimableBytes", &T::reclaimableBytes),
                                            field("cleanup", &T::cleanup),
                                            field("declutterNote", &T::declutterNote),
                                            field("largeOldCount", &T::largeOldCount),
                                            field("duplicateGroups", &T::duplicateGroups),
                                            field("postureScore", &T::postureScore),
                                            field("postureVerdict", &T::postureVerdict),
                                            field("privacyFootprintBytes", &T::privacyFootprintBytes),
                                            field("metricsBefore", &T::metricsBefore),
                                            field("recommendations", &T::recommendations),
                                            field("summary", &T::summary),
                                            field("scannedAt", &T::scannedAt)};
};

template <>
struct velk::json::RecordShape<velk::care::SmartScanDelta> {
  using T = velk::care::SmartScanDelta;
  static constexpr std::string_view name = "SmartScanDelta";
  static constexpr auto fields = std::tuple{field("bytesReclaimed", &T::bytesReclaimed),
                                            field("categories", &T::categories),
                                            field("quarantineBatchIds", &T::quarantineBatchIds),
                                            field("startupDisabled", &T::startupDisabled),
                                            field("maintenanceRun", &T::maintenanceRun),
                                            field("privacyActions", &T::privacyActions),
                                            field("note", &T::note)};
};
