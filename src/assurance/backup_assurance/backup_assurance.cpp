/*
 * Builds the two fixed reports and routes scans through a replaceable scanner service. The worker
 * hands the blocking scan to the dispatch pool, the scan asks the service for the scanner in use,
 * and a task without a result is turned into the worker-failure report. Both builders read the
 * clock for themselves, so a report carries the time it was built.
 */
#include "assurance/backup_assurance/backup_assurance.h"

#include <exception>
#include <string>

#include "dispatch/runtime.h"
#include "support/clock.h"

namespace velk::assurance {
namespace {

// Holds no state, so the one shared instance can serve scans on several threads at once.
class UnverifiedScanner final : public BackupAssuranceScanner {
 public:
  BackupAssuranceReport scan() override { return backup_assurance_unverified_report(); }
};

}  // namespace

BackupAssuranceReport backup_assurance_unverified_report() {
  // Fields not set below keep their defaults: no destinations, no latest backup, a null age and no
  // age alert.
  BackupAssuranceReport r;
  r.ok = false;
  r.summary = "Unavailable: Backup Assurance is not implemented on Windows yet.";
  r.state = std::string(kBackupCouldNotVerify);
  r.tmEnabledReading = "NotApplicable on Windows.";
  r.ageThresholdHours = kBackupAgeThresholdHours;
  r.destinationHealthNote = "Could not verify on this host — Windows backend pending. Could not verify ≠ no backup.";
  r.couldNotVerifyIsNotNoBackup = "Unavailable checks must never be labelled “no backup”.";
  r.restoreDrillHint = "Restore drill logging will ship with the Windows backend.";
  r.platformNote =
      "TODO (Windows session): File History, system image, OneDrive backup enrolment, VSS snapshots — each with "
      "CouldNotVerify distinct from NotConfigured.";
  r.scannedAt = now_rfc3339_exact();
  return r;
}

BackupAssuranceReport backup_assurance_worker_failed_report(std::string_view description) {
  // The reading, the drill hint and the platform note stay empty here, which tells this report
  // from the unverified one.
  BackupAssuranceReport r;
  r.ok = false;
  r.summary = std::string(kBackupWorkerFailedPrefix) + std::string(description);
  r.state = std::string(kBackupCouldNotVerify);
  r.ageThresholdHours = kBackupAgeThresholdHours;
  r.destinationHealthNote = "Worker failed — could not verify ≠ no backup.";
  r.couldNotVerifyIsNotNoBackup = "Worker failure must never be labelled “no backup”.";
  r.scannedAt = now_rfc3339_exact();
  return r;
}

BackupAssuranceReport backup_assurance_blocking_scan() { return service<BackupAssuranceScanner>().scan(); }

BackupAssuranceReport run_backup_assurance_worker() {
  auto done = dispatch::run_blocking([] { return backup_assurance_blocking_scan(); });
  if (!done) return backup_assurance_worker_failed_report(done.error());
  // Reached only when the task gave a report, so the dereference is valid; the move spares copying
  // its strings.
  return std::move(*done);
}

}  // namespace velk::assurance

namespace velk {
template <>
assurance::BackupAssuranceScanner& default_service<assurance::BackupAssuranceScanner>() {
  static assurance::UnverifiedScanner scanner;
  return scanner;
}
}  // namespace velk
