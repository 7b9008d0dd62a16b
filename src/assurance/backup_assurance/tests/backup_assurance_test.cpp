// Backup assurance: the report's form, the worker and its failure report.
#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <limits>
#include <stdexcept>
#include <string>

#include "fake_clock.h"

#include "assurance/backup_assurance/backup_assurance.h"
#include "velk/base/json/codec.h"
#include "velk/base/scoped_override.h"
#include "velk/base/time.h"

namespace velk::assurance {
namespace {

// Stands for a scan that breaks: the exception leaves scan() inside the pool task, so the worker
// has to turn it into a report.
class ThrowingScanner final : public BackupAssuranceScanner {
 public:
  BackupAssuranceReport scan() override { throw std::runtime_error("disk gone"); }
};

// Starts from the unverified report and changes three fields, so the note texts stay those of the
// unverified report even though the state says verified.
class VerifiedScanner final : public BackupAssuranceScanner {
 public:
  BackupAssuranceReport scan() override {
    BackupAssuranceReport r = backup_assurance_unverified_report();
    r.ok = true;
    r.state = std::string(kBackupVerifiedCurrent);
    r.latestBackupAgeHours = 12.0;
    return r;
  }
};

// Compares the whole encoded text, so a renamed key, a changed order or an altered sentence fails
// here. The absent age must appear as null and the unset strings as empty strings, not be left
// out.
TEST(BackupAssurance, ScanAnswersTheFixedUnverifiedReportInKeyOrder) {
  // The fixed instant makes scannedAt predictable: the input ends in Z, while the expected text
  // keeps the .250 fraction and writes the offset as +00:00.
  platform::testing::FakeClock clock(*parse_rfc3339("2030-03-01T09:15:02.250Z"));
  ScopedOverride<platform::Clock> use_clock(clock);
  EXPECT_EQ(json::encode(run_backup_assurance_worker()),
            R"({"ok":false,"summary":"Unavailable: Backup Assurance is not implemented on Windows yet.",)"
            R"("state":"couldNotVerify","tmEnabledReading":"NotApplicable on Windows.","destinations":"",)"
            R"("latestBackup":"","latestBackupAgeHours":null,"ageThresholdHours":48,"ageAlert":false,)"
            R"("destinationHealthNote":"Could not verify on this host — Windows backend pending. Could not verify ≠ no backup.",)"
            R"("couldNotVerifyIsNotNoBackup":"Unavailable checks must never be labelled “no backup”.",)"
            R"("restoreDrillHint":"Restore drill logging will ship with the Windows backend.",)"
            R"("platformNote":"TODO (Windows session): File History, system image, OneDrive backup enrolment, VSS snapshots — each with CouldNotVerify distinct from NotConfigured.",)"
            R"("scannedAt":"2030-03-01T09:15:02.250+00:00"})");
}

TEST(BackupAssurance, AgeHoursFollowTheNumberRules) {
  BackupAssuranceReport r = backup_assurance_unverified_report();
  r.latestBackupAgeHours = 12.0;
  EXPECT_NE(json::encode(r).find(R"("latestBackupAgeHours":12.0,)"), std::string::npos);
  r.latestBackupAgeHours = 0.1;
  EXPECT_NE(json::encode(r).find(R"("latestBackupAgeHours":0.1,)"), std::string::npos);
  // JSON has no infinity, so a set but infinite age must encode just as an absent one does.
  r.latestBackupAgeHours = std::numeric_limits<double>::infinity();
  EXPECT_NE(json::encode(r).find(R"("latestBackupAgeHours":null,)"), std::string::npos);
}

TEST(BackupAssurance, AFailedScanBecomesTheWorkerFailureReport) {
  // Declared before the override, so it is destroyed after it and outlives the time it is
  // installed.
  ThrowingScanner failing;
  ScopedOverride<BackupAssuranceScanner> use(failing);
  BackupAssuranceReport r = run_backup_assurance_worker();
  EXPECT_FALSE(r.ok);
  // rfind with position 0 can match only at the start, so a result of 0 means the summary begins
  // with the prefix.
  EXPECT_EQ(r.summary.rfind("Backup assurance worker failed: ", 0), 0u);
  // Searches for the text instead of comparing the whole summary, which leaves room for wording
  // around the exception's message.
  EXPECT_NE(r.summary.find("disk gone"), std::string::npos);
  EXPECT_EQ(r.state, "couldNotVerify");
  EXPECT_EQ(r.ageThresholdHours, 48u);
  // These three texts are filled in the unverified report; finding them empty proves that the
  // failure report was built on its own.
  EXPECT_EQ(r.tmEnabledReading, "");
  EXPECT_EQ(r.restoreDrillHint, "");
  EXPECT_EQ(r.platformNote, "");
  EXPECT_EQ(r.latestBackupAgeHours, std::nullopt);
  EXPECT_EQ(r.destinationHealthNote, "Worker failed — could not verify ≠ no backup.");
  EXPECT_EQ(r.couldNotVerifyIsNotNoBackup, "Worker failure must never be labelled “no backup”.");
  EXPECT_FALSE(r.scannedAt.empty());
}

// The scan runs through the dispatch pool, so this also shows that an override installed here
// reaches the pool task.
TEST(BackupAssurance, TheSeamLetsCallersSeeOtherStates) {
  VerifiedScanner verified;
  ScopedOverride<BackupAssuranceScanner> use(verified);
  BackupAssuranceReport r = run_backup_assurance_worker();
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.state, "verifiedCurrent");
}

TEST(BackupAssurance, ConcurrentScansEachTakeTheirOwnTime) {
  platform::testing::FakeClock clock(*parse_rfc3339("2030-03-01T09:15:02Z"));
  // The two scans must read different times for the last check to hold; with a standing clock both
  // would carry the same scannedAt.
  clock.set_auto_advance(std::chrono::seconds(1));
  ScopedOverride<platform::Clock> use_clock(clock);
  auto a = std::async(std::launch::async, [] { return run_backup_assurance_worker(); });
  auto b = std::async(std::launch::async, [] { return run_backup_assurance_worker(); });
  BackupAssuranceReport ra = a.get(), rb = b.get();
  EXPECT_EQ(ra.state, "couldNotVerify");
  EXPECT_EQ(rb.state, "couldNotVerify");
  // Only the difference is checked, because either scan may read the clock first.
  EXPECT_NE(ra.scannedAt, rb.scannedAt);
}

}  // namespace
}  // namespace velk::assurance
