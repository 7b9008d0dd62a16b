// Backup assurance: whether the device's backups are verified and current.
//
// The report keeps "could not verify" apart from "no backup" and from "no
// backup configured". The Windows build gathers no evidence yet, so the scan
// answers the fixed could-not-verify report; this machine answers the same.
// The scan's body is reached through a service so that tests (this module's
// and its callers') can make it report other states or fail.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "support/service.h"
#include "velk/base/json/codec.h"

namespace velk::assurance {

// The state words, in the order the page lists them.
inline constexpr std::string_view kBackupVerifiedCurrent = "verifiedCurrent";
inline constexpr std::string_view kBackupVerifiedStale = "verifiedStale";
inline constexpr std::string_view kBackupCouldNotVerify = "couldNotVerify";
inline constexpr std::string_view kBackupNotConfigured = "notConfigured";
inline constexpr std::string_view kBackupNotApplicable = "notApplicable";

// The stale threshold, fixed while backup facts cannot be recorded.
inline constexpr std::uint32_t kBackupAgeThresholdHours = 48;

inline constexpr std::string_view kBackupWorkerFailedPrefix = "Backup assurance worker failed: ";

struct BackupAssuranceReport {
  bool ok = false;
  std::string summary;
  std::string state;
  std::string tmEnabledReading;
  std::string destinations;
  std::string latestBackup;
  std::optional<double> latestBackupAgeHours;  // null when absent or not finite
  std::uint32_t ageThresholdHours = kBackupAgeThresholdHours;
  bool ageAlert = false;
  std::string destinationHealthNote;
  std::string couldNotVerifyIsNotNoBackup;
  std::string restoreDrillHint;
  std::string platformNote;
  std::string scannedAt;
  bool operator==(const BackupAssuranceReport&) const = default;
};

// The blocking body of a scan. The product's own reads nothing and answers
// the could-not-verify report; tests install another with
// velk::ScopedOverride<velk::assurance::BackupAssuranceScanner>.
class BackupAssuranceScanner {
 public:
  virtual ~BackupAssuranceScanner() = default;
  virtual BackupAssuranceReport scan() = 0;
};

// The could-not-verify report with `scannedAt` now. Reads nothing.
BackupAssuranceReport backup_assurance_unverified_report();

// The report a failed scan becomes: "Backup assurance worker failed: " +
// `description`, state "couldNotVerify", threshold 48, `scannedAt` now.
BackupAssuranceReport backup_assurance_worker_failed_report(std::string_view description);

// The scanner in use (the product's, or a test's double), run on the
// calling thread.
BackupAssuranceReport backup_assurance_blocking_scan();

// The blocking scan as one task on the blocking pool; waits for it. Never
// fails: a task that throws or gives no result becomes the worker-failure
// report.
BackupAssuranceReport run_backup_assurance_worker();

}  // namespace velk::assurance

namespace velk {
template <>
assurance::BackupAssuranceScanner& default_service<assurance::BackupAssuranceScanner>();
}  // namespace velk

template <>
struct velk::json::RecordShape<velk::assurance::BackupAssuranceReport> {
  using T = velk::assurance::BackupAssuranceReport;
  static constexpr std::string_view name = "BackupAssuranceReport";
  static constexpr auto fields = std::tuple{
      field("ok", &T::ok),
      field("summary", &T::summary),
      field("state", &T::state),
      field("tmEnabledReading", &T::tmEnabledReading),
      field("destinations", &T::destinations),
      field("latestBackup", &T::latestBackup),
      nullable_field("latestBackupAgeHours", &T::latestBackupAgeHours),
      field("ageThresholdHours", &T::ageThresholdHours),
      field("ageAlert", &T::ageAlert),
      field("destinationHealthNote", &T::destinationHealthNote),
      field("couldNotVerifyIsNotNoBackup", &T::couldNotVerifyIsNotNoBackup),
      field("restoreDrillHint", &T::restoreDrillHint),
      field("platformNote", &T::platformNote),
      field("scannedAt", &T::scannedAt)};
};
