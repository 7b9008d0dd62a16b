// The scheduler's rules and store: due and missed periods at their edges,
// labels and clamping, the schedule and notify files (whole writes, bad
// content, a folder that cannot be written), and what each check makes of
// its service's record.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "maintenance/scheduler/scheduler.h"
#include "velk/base/time.h"
#include "velk/testing/scoped_env.h"
#include "velk/testing/temp_dir.h"

namespace velk::maintenance {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The parse result is dereferenced unchecked, so pass only valid RFC 3339 text.
TimePoint at(std::string_view text) { return *parse_rfc3339(text); }

// Each row of the table goes through both rules, so a change to how one reads the last run time
// shows up beside the other. The check stays enabled here; the disabled case is covered by the
// status test below.
TEST(MaintenanceRules, DueAndMissedPeriods) {
  const TimePoint now = at("2026-03-01T00:00:00+00:00");
  struct Case {
    std::uint32_t days;
    std::optional<std::string> last;
    bool due;
    std::uint32_t missed;
  };
  // 604,800 seconds is 7 x 86,400, exactly one weekly period, and that already counts as due. One
  // second less does not.
  const std::string week_ago = rfc3339_exact(now - seconds(604'800), false);
  const std::string just_under = rfc3339_exact(now - seconds(604'799), false);
  // The period that is due now is not a missed one: 15 days at a weekly frequency holds two whole
  // periods, so one was missed, and 21 days holds three, so two were. A last run that is absent or
  // unreadable makes the check due with nothing missed. A stored frequency of 0 counts as one day,
  // so 3 days give 2 missed. The largest frequency is about 3.7e14 seconds, more than 32 bits
  // hold, and must still come out as not due 28 days after the last run.
  const Case cases[] = {
      {7, std::nullopt, true, 0},
      {7, "yesterday", true, 0},
      {7, week_ago, true, 0},
      {7, just_under, false, 0},
      {7, rfc3339_exact(now - seconds(15 * 86'400), false), true, 1},
      {7, rfc3339_exact(now - seconds(21 * 86'400), false), true, 2},
      {0, rfc3339_exact(now - seconds(3 * 86'400), false), true, 2},
      {7, "2026-03-02T00:00:00Z", false, 0},  // in the future
      {4'294'967'295u, "2026-02-01T00:00:00+01:00", false, 0},
  };
  for (const Case& c : cases) {
    StoredCheck r;
    r.frequencyDays = c.days;
    r.lastRunAt = c.last;
    EXPECT_EQ(maintenance_is_due(r, now), c.due) << c.last.value_or("null");
    EXPECT_EQ(maintenance_periods_missed(r, now), c.missed) << c.last.value_or("null");
  }
}

TEST(MaintenanceRules, LabelsClampAndStatus) {
  EXPECT_EQ(maintenance_frequency_label(7), "Weekly");
  EXPECT_EQ(maintenance_frequency_label(14), "Fortnightly");
  EXPECT_EQ(maintenance_frequency_label(30), "Monthly");
  EXPECT_EQ(maintenance_frequency_label(3), "Every 3 days");
  // The range is 1 to 90 days, and a value inside it passes unchanged.
  EXPECT_EQ(clamp_frequency_days(0), 1u);
  EXPECT_EQ(clamp_frequency_days(365), 90u);
  EXPECT_EQ(clamp_frequency_days(14), 14u);

  const TimePoint now = at("2026-03-01T00:00:00Z");
  // Empty text gives the six default rows, enabled and with no last run, so each starts out due.
  std::vector<StoredCheck> rows = schedule_from_text("");
  rows[0].lastRunAt = rfc3339_exact(now - seconds(15 * 86'400), false);
  rows[1].enabled = false;
  const MaintenanceStatus s = maintenance_status_rows(rows, now);
  // Five of six: row 0 is due after 15 days, rows 2 to 5 because they have not run, and the
  // disabled row 1 does not count although it has not run either.
  EXPECT_EQ(s.dueCount, 5u);
  EXPECT_FALSE(s.schedule[1].due);
  EXPECT_EQ(s.schedule[0].periodsMissed, 1u);
  EXPECT_EQ(s.missedNote, "1 scheduled period(s) passed while VELK was not running. Checks catch up now \xE2\x80\x94 "
                          "nothing ran in the background.");
}

// Reading is tolerant of unknown members, missing last-result fields and odd frequencies, but a
// single invalid element discards the whole array, valid rows included.
TEST(MaintenanceStore, FirstRowOfEachKindAndResetOnOneBadElement) {
  // The rows are out of kind order and one kind appears twice. The result is placed by kind, so
  // the last element here lands at index 0 and the first backup row at index 2, where its 3 days
  // win over the later 9.
  const auto rows = schedule_from_text(R"([
    {"kind":"backupStatus","frequencyDays":3,"enabled":false,"extra":1},
    {"kind":"backupStatus","frequencyDays":9,"enabled":true},
    {"kind":"storageHealth","frequencyDays":400,"enabled":true,"lastRunAt":null,"lastSummary":"s","lastNeedsAttention":true}])");
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows[0].frequencyDays, 400u);  // not clamped when read
  EXPECT_EQ(rows[0].lastSummary, "s");
  EXPECT_TRUE(rows[0].lastNeedsAttention);
  EXPECT_EQ(rows[2].frequencyDays, 3u);
  EXPECT_FALSE(rows[2].enabled);
  // A kind missing from the text gets its own default frequency, which is 30 days here and not the
  // 7 of a default-constructed StoredCheck.
  EXPECT_EQ(rows[5], (StoredCheck{MaintenanceCheckKind::LedgerSummary, 30, true, std::nullopt, std::nullopt, false}));
  // In turn: an unknown kind beside a valid row, an object in place of the array, a row without
  // its required frequency, and text that is cut off. Each must give the same six defaults as
  // empty text.
  for (std::string_view bad : {R"([{"kind":"backupStatus","frequencyDays":3,"enabled":false},{"kind":"nope"}])",
                               R"({"kind":"backupStatus"})", R"([{"kind":"backupStatus","enabled":true}])", "[1"}) {
    EXPECT_EQ(schedule_from_text(bad), schedule_from_text("")) << bad;
  }
  EXPECT_EQ(notify_state_from_text(R"({"StorageHealth":"2026-01-01T00:00:00Z"})").at("StorageHealth"),
            "2026-01-01T00:00:00Z");
  // One value that is not a text empties the whole map, as one bad row does for the schedule.
  EXPECT_TRUE(notify_state_from_text(R"({"StorageHealth":5})").empty());
  EXPECT_TRUE(notify_state_from_text("[]").empty());
}

// Points the store at a folder inside a fresh temporary directory, so these tests do not touch a
// real schedule. The subfolder does not exist at first; the store has to create it.
class MaintenanceFolder : public ::testing::Test {
 protected:
  velk::testing::TempDir dir_;
  // Must stay declared after dir_: its initializer reads that path, and members are destroyed in
  // reverse order, so the variable is released before the directory goes.
  velk::testing::ScopedEnv env_{"OSTEL_MAINTENANCE_ROOT", (dir_.path() / "m").string()};
};

TEST_F(MaintenanceFolder, SavedFilesAreWholeAndTwoSpaceIndented) {
  // No file exists yet, so this load gives the defaults.
  std::vector<StoredCheck> rows = maintenance_store_load();
  rows[3].frequencyDays = 14;
  ASSERT_TRUE(maintenance_store_save(rows).ok());
  EXPECT_EQ(maintenance_store_load(), rows);
  // The raw text is compared as well, because a round trip through load would pass with any
  // layout.
  std::ifstream in(maintenance_schedule_path());
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_THAT(text, StartsWith("[\n  {\n    \"kind\": \"storageHealth\",\n    \"frequencyDays\": 7,\n"));
  ASSERT_TRUE(maintenance_notify_save({}).ok());
  std::ifstream notify(maintenance_notify_path());
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(notify)), std::istreambuf_iterator<char>()), "{}");
  // Nothing left beside the two files.
  std::size_t files = 0;
  // Counting the entries catches a temporary file left behind by the atomic write.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_.path() / "m")) ++files;
  EXPECT_EQ(files, 2u);
}

TEST_F(MaintenanceFolder, AFailedSaveRejectsTheChangeAndKeepsTheOldFile) {
  MaintenanceScheduleUpdate u{MaintenanceCheckKind::SoftwareUpdates, 365, false};
  auto first = maintenance_set_schedule(u);
  ASSERT_TRUE(first.ok());
  // The update asks for 365 days, and the limit of 90 is applied when the schedule is set, unlike
  // on reading, where 400 is kept.
  EXPECT_EQ(first->schedule[3].frequencyDays, 90u);
  // A folder that cannot be made (its parent is a file): the save fails
  // whatever rights the test runs with.
  std::ofstream(dir_.path() / "blocker") << "x";
  // The lambda limits the override to this one call. If it lasted longer, the loads below would
  // look in the blocked folder instead of the one holding the first change.
  auto second = [&] {
    velk::testing::ScopedEnv blocked("OSTEL_MAINTENANCE_ROOT", (dir_.path() / "blocker" / "m").string());
    return maintenance_set_schedule({MaintenanceCheckKind::SoftwareUpdates, 0, true});
  }();
  ASSERT_FALSE(second.ok());
  EXPECT_THAT(second.error(), StartsWith("Could not save the maintenance schedule: "));
  // The rejected change would have stored 1 day and enabled; 90 and disabled show that the first
  // save still stands.
  EXPECT_EQ(maintenance_store_load()[3].frequencyDays, 90u);
  EXPECT_FALSE(maintenance_store_load()[3].enabled);
}

TEST(MaintenanceChecks, StorageHealth) {
  diagnostics::DiskOverview o;
  EXPECT_EQ(storage_health_outcome(o).summary,
            "Storage reading unavailable this run \xE2\x80\x94 reported honestly, not assumed.");
  o.volumes = {{"x", "C:\\", "Local Disk (C:)", "NTFS", 0, 0, 0, false, "Unavailable", ""}};
  // A volume with a total size of 0 gives no usable reading, so no trend sample may be recorded
  // from it.
  EXPECT_FALSE(storage_health_outcome(o).trend);
  // Added second on purpose: the summary must pass over the unreadable volume before it and report
  // this one.
  o.volumes.push_back({"/dev/sda1", "/", "Local Disk (/)", "ext4", 100, 90.4, 9.6, false, "Healthy", ""});
  const CheckOutcome c = storage_health_outcome(o);
  EXPECT_EQ(c.summary, "Local Disk (/): 9.6 GB free of 100.0 GB (10% free); SMART Healthy");
  // The limit is tested on the unrounded share: 9.6 of 100 GB is below 10% and raises the note,
  // although the text rounds it to 10%.
  EXPECT_EQ(c.attentionNote, "Free space is below 10% (10% free) \xE2\x80\x94 worth reviewing storage soon.");
  ASSERT_TRUE(c.trend);
  EXPECT_EQ(c.trend->readings.freeDiskGb, 9.6);
  EXPECT_DOUBLE_EQ(*c.trend->readings.diskUsedPct, 90.4);
  // A reading this check does not take stays empty rather than becoming zero.
  EXPECT_FALSE(c.trend->readings.memUsedGb);
  EXPECT_EQ(c.trend->note, "M30 scheduled storage snapshot");
  // A volume with blocks reserved from the user: 15 GB free to the user, 80 GB
  // used; the reserve counts as neither.
  o.volumes = {{"/dev/sda1", "/", "Local Disk (/)", "ext4", 100, 80, 15, false, "Healthy", ""}};
  const CheckOutcome reserved = storage_health_outcome(o);
  EXPECT_EQ(reserved.summary, "Local Disk (/): 15.0 GB free of 100.0 GB (15% free); SMART Healthy");
  // The used share comes from the used size, 80 of 100. Deriving it from free space would give 85
  // and count the reserve as used.
  EXPECT_DOUBLE_EQ(*reserved.trend->readings.diskUsedPct, 80.0);
}

TEST(MaintenanceChecks, PostureBackupUpdatesPerformanceLedger) {
  EXPECT_EQ(security_posture_outcome(std::nullopt).summary, "Posture scan worker failed \xE2\x80\x94 no reading.");
  // A score of 0 rated critical, but its only check is unknown. It must be reported as not
  // measured, without an attention note, rather than as a bad score.
  posture::PostureReport unmeasured{0, "critical", {}, ""};
  unmeasured.checks.push_back({"a", "A", "unknown", "", 10, std::nullopt, false});
  const CheckOutcome none = security_posture_outcome(unmeasured);
  EXPECT_EQ(none.summary, "Posture not measured this run \xE2\x80\x94 no check could run.");
  EXPECT_FALSE(none.attentionNote);
  posture::PostureReport measured{40, "weak", {}, ""};
  // The two fails and the warning make the 3 items needing attention. The pass and the unknown add
  // only to the total of 5 checks.
  for (const char* s : {"fail", "fail", "warn", "pass", "unknown"}) measured.checks.push_back({"c", "C", s, "", 1, std::nullopt, false});
  const CheckOutcome m = security_posture_outcome(measured);
  EXPECT_EQ(m.summary, "Posture score 40/100 (weak); 5 check(s)");
  EXPECT_EQ(m.attentionNote, "3 posture item(s) need attention.");
  // Only a reading that needs no attention is "all clear" in the ledger.
  posture::PostureReport clean{90, "strong", {}, ""};
  clean.checks.push_back({"c", "C", "pass", "", 1, std::nullopt, false});
  EXPECT_EQ(maintenance_ledger_evidence("Weekly", "Security posture scan", security_posture_outcome(clean)),
            "Weekly Security posture scan: Posture score 90/100 (strong); 1 check(s) \xE2\x80\x94 all clear");
  // Having no attention note is not enough for the all clear ending; the outcome must also have
  // been measured.
  EXPECT_EQ(maintenance_ledger_evidence("Weekly", "Security posture scan", none),
            "Weekly Security posture scan: Posture not measured this run \xE2\x80\x94 no check could run.");
  EXPECT_EQ(maintenance_ledger_evidence("Weekly", "Security posture scan", m),
            "Weekly Security posture scan: Posture score 40/100 (weak); 5 check(s)");

  struct Backup {
    std::string state;
    bool ageAlert;
    std::optional<std::string> note;
  };
  // An age alert raises the note even for a verified backup. A backup that could not be verified
  // gets its own wording, so it is not mistaken for a missing one, and a state that does not apply
  // stays quiet.
  const Backup backups[] = {
      {"verifiedCurrent", false, std::nullopt},
      {"verifiedCurrent", true, "Backup needs attention \xE2\x80\x94 see Backup Assurance for detail."},
      {"notConfigured", false, "Backup needs attention \xE2\x80\x94 see Backup Assurance for detail."},
      {"couldNotVerify", false, "Backup could not be verified this run (not the same as no backup)."},
      {"notApplicable", false, std::nullopt},
  };
  for (const Backup& b : backups) {
    assurance::BackupAssuranceReport r;
    r.summary = "s";
    r.state = b.state;
    r.ageAlert = b.ageAlert;
    EXPECT_EQ(backup_status_outcome(r).attentionNote, b.note) << b.state;
  }

  diagnostics::UpdatePostureScan scan;
  scan.summary = "u";
  EXPECT_FALSE(software_updates_outcome(scan).attentionNote);
  // A default scan is not ok, so it counts as unmeasured, and its count of zero outdated items
  // must not read as up to date.
  EXPECT_FALSE(software_updates_outcome(scan).measured);  // the scan did not run
  scan.ok = true;
  EXPECT_TRUE(software_updates_outcome(scan).measured);
  scan.outdatedCount = 2;
  EXPECT_THAT(*software_updates_outcome(scan).attentionNote, StartsWith("2 update(s) available"));

  care::PerformanceOverview p;
  p.processes.resize(3);
  // 3.25 lies exactly between two one-decimal values and is printed as 3.2, the even neighbour.
  p.memUsedGb = 3.25;
  p.memTotalGb = 16;
  const CheckOutcome perf = performance_baseline_outcome(p);
  EXPECT_EQ(perf.summary,
            "Baseline recorded: 3 process(es), 0 login item(s), 0 launch agent(s); 3.2/16.0 GB memory used.");
  EXPECT_FALSE(perf.attentionNote);
  ASSERT_TRUE(perf.trend);
  // Swap use of zero is a real reading and is recorded, while free disk space, which this check
  // does not measure, stays empty.
  EXPECT_EQ(perf.trend->readings.swapUsedGb, 0.0);
  EXPECT_FALSE(perf.trend->readings.freeDiskGb);

  value_ledger::LedgerTotals t;
  t.entryCount = 1;
  // Only the entry count switches between singular and plural; the other counts keep their fixed
  // "(s)" form.
  EXPECT_THAT(ledger_summary_outcome(t).summary, StartsWith("Ledger summary: 1 entry; 0 measured"));
  t.entryCount = 3;
  t.restraintCheckCount = 2;
  EXPECT_EQ(ledger_summary_outcome(t).summary,
            "Ledger summary: 3 entries; 0 measured domain(s); 2 check(s) recorded under restraint.");
}

}  // namespace
}  // namespace velk::maintenance
