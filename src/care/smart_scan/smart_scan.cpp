/*
 * Runs five checks one after another: metrics, cleanup, declutter, posture and privacy. Each adds
 * a "run" row before its work and an "ok" row after it, and every row goes to the emit callback,
 * if there is one, and into the report, so a finished report holds ten. The checks are reached
 * through a service whose default forwards to the real workers, so the scan itself does not depend
 * on them directly. The figures gathered then decide the recommendations, and their number goes
 * into the summary. A separate builder makes the report of a failed scan.
 */
#include "care/smart_scan/smart_scan.h"

#include <algorithm>
#include <set>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "care/session_capture/session_capture.h"
#include "support/clock.h"
#include "support/service.h"

namespace velk::care {
namespace {

constexpr std::uint64_t kMiBytes = 1'048'576;
// 100 MiB, and 50 MiB for the next one. Both are compared with >, so a total exactly at the limit
// recommends nothing.
constexpr std::uint64_t kStorageRecommendationBytes = 104'857'600;
constexpr std::uint64_t kPrivacyRecommendationBytes = 52'428'800;

std::string one_decimal(double v) { return fmt::format("{:.1f}", v); }
// Divides as floating point so the fraction survives: 1,572,864 bytes gives "1.5", where integer
// division would give 1.
std::string mib_one_decimal(std::uint64_t bytes) {
  return one_decimal(static_cast<double>(bytes) / static_cast<double>(kMiBytes));
}

// Holds no state; each method only forwards, so one shared instance is enough.
class RealChecks final : public SmartScanChecks {
 public:
  maintenance::SessionMetrics session_metrics() override { return capture_session_metrics(); }
  CleanupScanResult cleanup_catalogue() override { return cleanup_catalogue_windows(); }
  DeclutterReport declutter(std::string_view root) override { return declutter_worker(root); }
  posture::PostureReport security_posture() override { return posture::security_posture_windows(); }
  privacy::PrivacyScanResult privacy_review() override { return privacy::privacy_review_windows(); }
};

// Saturates instead of wrapping: a plain cast would turn 4,294,967,296 into 0, which reads as
// nothing found.
std::uint32_t clamp_u32(std::size_t n) {
  return n > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(n);
}

}  // namespace
}  // namespace velk::care

// A specialisation of a velk template cannot be defined inside velk::care, which is why that
// namespace is closed above and reopened below. The static object is built on the first call and
// lives until the program ends, so the returned reference stays valid.
template <>
velk::care::SmartScanChecks& velk::default_service<velk::care::SmartScanChecks>() {
  static velk::care::RealChecks checks;
  return checks;
}

namespace velk::care {

// Rows are only appended: the "ok" row of a step does not replace its "run" row, and the two share
// an id.
void push_smart_scan_step(std::vector<maintenance::StepRow>& rows, const SmartScanEmit& emit, std::string_view id,
                          std::string_view label, std::string_view status, std::string_view summary) {
  maintenance::StepRow row{std::string(id), std::string(label), std::string(status), std::string(summary)};
  // Must come before the move below, which empties the row. The result of emit is ignored, so a
  // failed delivery does not stop the scan.
  if (emit) (void)emit(kSmartScanEvent, maintenance::step_row_json(row));
  rows.push_back(std::move(row));
}

std::uint32_t distinct_large_old_count(const std::vector<const DeclutterReport*>& runs) {
  // The views point into the reports' own strings, so the reports must stay unchanged during the
  // call. Paths are compared exactly, so two spellings of one file count twice.
  std::set<std::string_view> paths;
  for (const DeclutterReport* run : runs) {
    for (const LargeOldItem& item : run->largeOld) paths.insert(item.path);
  }
  return clamp_u32(paths.size());
}

// Counts with a union-find: each group starts as a set of its own and each join takes one off.
// {a,b} and {a,b,c} go 1, 2, then back to 1 at a. A later group can also join two earlier ones:
// {a,b}, {c,d}, {b,c} is one set.
std::uint32_t distinct_duplicate_groups(const std::vector<const DeclutterReport*>& runs) {
  // A file is identical to every other file of its group, so two groups
  // that share a file are one set of identical files, seen by two runs whose
  // folders overlap ({a,b} from Downloads and {a,b,c} from home): groups
  // joined by a shared path count once.
  std::vector<std::size_t> parent;
  // A group that is its own parent is the root of its set. The loop also points each visited group
  // at its grandparent, which shortens the path for later lookups.
  const auto root = [&parent](std::size_t i) {
    while (parent[i] != i) i = parent[i] = parent[parent[i]];
    return i;
  };
  // Maps each path to the first group that held it; later groups find their partners here.
  std::unordered_map<std::string_view, std::size_t> group_of_path;
  std::size_t sets = 0;
  for (const DeclutterReport* run : runs) {
    for (const DuplicateFileGroup& group : run->duplicates) {
      const std::size_t self = parent.size();
      parent.push_back(self);
      ++sets;
      for (const std::string& path : group.paths) {
        // For a known path try_emplace keeps the earlier group's index. That group may have been
        // joined to another since, so its root is looked up below.
        auto [at, added] = group_of_path.try_emplace(path, self);
        if (added) continue;
        const std::size_t a = root(at->second);
        const std::size_t b = root(self);
        // Without this test a second shared path would be subtracted again: for {a,b} and {a,b,c},
        // b would bring the count from 1 down to 0.
        if (a != b) {
          parent[b] = a;
          --sets;
        }
      }
    }
  }
  return clamp_u32(sets);
}

// The conditions are independent, so several lines can apply; they come in this fixed order.
std::vector<std::string> smart_scan_recommendations(std::uint64_t cleanup_total_bytes, std::uint32_t large_old_count,
                                                    std::string_view posture_verdict,
                                                    std::uint64_t privacy_footprint_bytes) {
  std::vector<std::string> out;
  if (cleanup_total_bytes > kStorageRecommendationBytes) {
    out.push_back("Review Storage & Cleanup \xE2\x80\x94 ~" + mib_one_decimal(cleanup_total_bytes) +
                  " MB itemised reclaimable (quarantine, not delete).");
  }
  if (large_old_count != 0) out.emplace_back("Review File & Clutter Large & Old list with the client before reclaim.");
  if (posture_verdict == "weak" || posture_verdict == "critical") {
    out.emplace_back("Open Vovizive Zadadu \xE2\x80\x94 posture below target.");
  }
  if (privacy_footprint_bytes > kPrivacyRecommendationBytes) {
    out.emplace_back("Privacy Auditor shows browser footprint \xE2\x80\x94 wipe is opt-in only.");
  }
  // Keeps the list from ever being empty.
  if (out.empty()) {
    out.emplace_back("No high-priority reclaim recommendations \xE2\x80\x94 spot-check modules as needed.");
  }
  return out;
}

SmartScanReport smart_scan_steps(const SmartScanEmit& emit) {
  SmartScanChecks& checks = service<SmartScanChecks>();
  SmartScanReport report;
  // Refers into report, so the rows are already in place when it is returned.
  auto& rows = report.steps;

  // Sent before the check because the check blocks; a listener can show the step as running
  // meanwhile.
  push_smart_scan_step(rows, emit, "metrics", "Session metrics", "run", "Capturing\xE2\x80\xA6");
  report.metricsBefore = checks.session_metrics();
  push_smart_scan_step(rows, emit, "metrics", "Session metrics", "ok",
                       one_decimal(report.metricsBefore.freeDiskGb) + " GB free");

  push_smart_scan_step(rows, emit, "cleanup", "Storage & Cleanup", "run", "Whitelist scan\xE2\x80\xA6");
  report.cleanup = checks.cleanup_catalogue();
  report.reclaimableBytes = report.cleanup.totalBytes;
  push_smart_scan_step(rows, emit, "cleanup", "Storage & Cleanup", "ok",
                       mib_one_decimal(report.cleanup.totalBytes) + " MB reclaimable (itemised)");

  push_smart_scan_step(rows, emit, "declutter", "File & Clutter", "run",
                       "Downloads/Desktop/Documents\xE2\x80\xA6");
  const DeclutterReport downloads = checks.declutter("~/Downloads");
  // Not const, unlike downloads, because its note is moved out once the counting is done. The note
  // of the Downloads run is not kept.
  DeclutterReport home = checks.declutter("~");
  // The home run lists Downloads again: a file or group both runs found is one.
  report.largeOldCount = distinct_large_old_count({&downloads, &home});
  report.duplicateGroups = distinct_duplicate_groups({&downloads, &home});
  report.declutterNote = std::move(home.note);
  push_smart_scan_step(rows, emit, "declutter", "File & Clutter", "ok",
                       fmt::format("{} large/old \xC2\xB7 {} duplicate groups", report.largeOldCount,
                                   report.duplicateGroups));

  push_smart_scan_step(rows, emit, "posture", "Security posture", "run", "Scoring\xE2\x80\xA6");
  // The verdict is moved out below, which is sound because posture_measured, the condition, is
  // evaluated before the move.
  posture::PostureReport posture = checks.security_posture();
  report.postureScore = posture.score;
  // A posture in which no check could run measured nothing: its score of 0
  // is no "critical" reading, and nothing below target is recommended.
  report.postureVerdict = posture::posture_measured(posture) ? std::move(posture.verdict) : std::string("unknown");
  push_smart_scan_step(rows, emit, "posture", "Security posture", "ok",
                       fmt::format("{} \xC2\xB7 {}", report.postureScore, report.postureVerdict));

  push_smart_scan_step(rows, emit, "privacy", "Privacy footprint", "run", "Report-only\xE2\x80\xA6");
  report.privacyFootprintBytes = checks.privacy_review().totalFootprintBytes;
  push_smart_scan_step(rows, emit, "privacy", "Privacy footprint", "ok",
                       mib_one_decimal(report.privacyFootprintBytes) + " MB browser artefacts (not wiped)");

  // Needs the results of the cleanup, declutter, posture and privacy steps, so it can run only
  // after the last of them.
  report.recommendations = smart_scan_recommendations(report.reclaimableBytes, report.largeOldCount,
                                                      report.postureVerdict, report.privacyFootprintBytes);
  // The count is at least 1, since the fallback line is counted like a recommendation.
  report.summary = fmt::format(
      "Smart Scan complete \xE2\x80\x94 {} MB itemised reclaimable, posture {}, {} recommendation(s). Nothing was "
      "deleted; use ConfirmModal per reclaim.",
      mib_one_decimal(report.reclaimableBytes), report.postureScore, report.recommendations.size());
  // Taken when the scan ends, not when it starts.
  report.scannedAt = now_rfc3339_exact();
  return report;
}

// The failure text appears both as the cleanup note and as the summary: "x" gives "Smart Scan
// failed: x". The steps and counts stay at their defaults, and one time value serves both stamps
// so that they agree.
SmartScanReport smart_scan_failure_report(std::string_view failure, maintenance::SessionMetrics metrics) {
  SmartScanReport report;
  const std::string now = now_rfc3339_exact();
  report.cleanup.note = "Smart Scan failed: ";
  report.cleanup.note.append(failure);
  report.cleanup.scannedAt = now;
  report.postureVerdict = "unknown";
  report.metricsBefore = std::move(metrics);
  report.recommendations.emplace_back(kSmartScanWorkerFailed);
  report.summary = report.cleanup.note;
  report.scannedAt = now;
  return report;
}

SmartScanDelta smart_scan_empty_delta() { return {}; }

}  // namespace velk::care
