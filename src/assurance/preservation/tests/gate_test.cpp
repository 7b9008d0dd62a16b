// The preservation gate and its override: the state table, the override's
// checks, and both commands' writes to the store.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_clock.h"

#include "assurance/backup_assurance/backup_assurance.h"
#include "assurance/case_model/case_json.h"
#include "assurance/case_store/case_store.h"
#include "sample_case.h"
#include "assurance/preservation/gate.h"
#include "velk/base/json/codec.h"
#include "velk/base/scoped_override.h"
#include "velk/base/strings.h"
#include "velk/base/text.h"
#include "velk/base/time.h"
#include "velk/testing/files.h"
#include "velk/testing/scoped_env.h"
#include "velk/testing/temp_dir.h"

namespace velk::assurance {
namespace {

namespace fs = std::filesystem;
using O = PreservationOutcome;

// Expected texts are written out here and not taken from the gate, so a change of wording there
// fails these tests.
constexpr std::string_view kCouldNotVerify =
    "Could not verify backup status — this is not the same as “no backup”, and it is not a gate pass.";
// These two come from the report used when no scanner is scripted, and not from the gate itself.
constexpr std::string_view kWindowsNote = "Unavailable checks must never be labelled “no backup”.";
constexpr std::string_view kWindowsSummary = "Unavailable: Backup Assurance is not implemented on Windows yet.";

// Leaves the destinations, the latest backup and its age at their defaults; a test that needs them
// sets them itself.
BackupEvidenceSnapshot evidence(std::string state, std::string summary = "", std::string note = "") {
  BackupEvidenceSnapshot e;
  e.backupState = std::move(state);
  e.summary = std::move(summary);
  e.honestyNote = std::move(note);
  e.ageThresholdHours = 48;
  return e;
}

// Covers each row of the table and both ways of missing it. " verifiedCurrent " passes because
// spaces are trimmed, while "VerifiedCurrent" is unavailable because case counts. A blank word
// shows up as empty brackets in the reason.
TEST(PreservationGate, TheStateTableOnTheTrimmedWord) {
  struct Case {
    std::string state;
    O outcome;
    std::string kind;
    std::vector<std::string> reasons;
  };
  const std::vector<Case> cases = {
      {" verifiedCurrent ", O::CompleteAndVerified, "backup_gate_passed",
       {"Backup Assurance reports Verified Current — destination and latest backup within threshold."}},
      {"verifiedStale", O::CompleteWithWarnings, "backup_gate_stale",
       {"Backup exists but is older than the age threshold — Complete with warnings, not a full gate pass.",
        "Refresh the backup or use an authorised override before destructive stages."}},
      {"notConfigured", O::Incomplete, "backup_gate_missing",
       {"Backup Assurance reports backup is not configured — preservation incomplete."}},
      {"notApplicable", O::Unavailable, "backup_gate_unavailable",
       {"Backup Assurance reports Not Applicable on this platform/context — gate unavailable."}},
      {"couldNotVerify", O::Unavailable, "backup_gate_unavailable", {std::string(kCouldNotVerify)}},
      {"VerifiedCurrent", O::Unavailable, "backup_gate_unavailable",
       {"Unrecognised or empty backup state (VerifiedCurrent) — treating as unavailable, not verified."}},
      {"  ", O::Unavailable, "backup_gate_unavailable",
       {"Unrecognised or empty backup state () — treating as unavailable, not verified."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    // The decision copies the time without reading it, so "T" serves as well as a real timestamp.
    const GateDecision d = decide_preservation_gate(evidence(c.state), std::nullopt, "T");
    EXPECT_EQ(d.record.outcome, c.outcome);
    // Taken from the outcome column, so the table also proves that no other row unlocks.
    EXPECT_EQ(d.record.unlocksDestructive, c.outcome == O::CompleteAndVerified);
    EXPECT_EQ(d.passportKind, c.kind);
    EXPECT_EQ(d.record.reasons, c.reasons);
    EXPECT_EQ(d.record.backupState, std::string(trim_unicode_white_space(c.state)));
    EXPECT_EQ(d.record.overrideMeta, std::nullopt);
    EXPECT_EQ(d.record.algorithmVersion, "1.0.0");
    EXPECT_EQ(d.record.decidedAt, "T");
  }
}

TEST(PreservationGate, SummaryAndHonestyNote) {
  // A note of spaces adds no reason and gives the default note.
  GateDecision d = decide_preservation_gate(evidence("couldNotVerify", "   ", "   "), std::nullopt, "T");
  EXPECT_EQ(d.record.reasons, std::vector<std::string>{std::string(kCouldNotVerify)});
  EXPECT_EQ(d.record.honestyNote, kGateHonestyNote);

  // Reasons take trimmed texts; the record keeps them as received.
  d = decide_preservation_gate(evidence("couldNotVerify", " Seen ", " Note "), std::string(""), "T");
  // The order is the state's own reason, then the note, then the summary.
  EXPECT_EQ(d.record.reasons,
            (std::vector<std::string>{std::string(kCouldNotVerify), "Note", "M18 summary: Seen"}));
  EXPECT_EQ(d.record.honestyNote, " Note ");
  EXPECT_EQ(d.record.summary, " Seen ");
  EXPECT_EQ(d.record.recoverySummary, std::optional<std::string>(""));

  // Unconfirmed evidence leads with the not-confirmed reason.
  d = decide_preservation_gate(evidence("verifiedStale", "S"), std::nullopt, "T", true);
  // One not-confirmed reason, two for a stale backup and one for the summary make four.
  ASSERT_EQ(d.record.reasons.size(), 4u);
  EXPECT_EQ(d.record.reasons.front(), kEvidenceNotConfirmed);
  EXPECT_EQ(d.record.reasons.back(), "M18 summary: S");
}

// Takes a full record from the gate, then changes the outcome and the unlock flag together so that
// they agree. The reasons stay those of notConfigured whatever outcome is asked for.
PreservationGateRecord record_with(O outcome) {
  PreservationGateRecord r = decide_preservation_gate(evidence("notConfigured"), std::nullopt, "T0").record;
  r.outcome = outcome;
  r.unlocksDestructive = outcome == O::CompleteAndVerified;
  return r;
}

// Each row passes the checks before the one it names. The early rows would fail later checks too:
// the first also lacks the acknowledgement, a reason and an operator, yet must report the missing
// gate record. The last row has a complete request, so only the record's outcome can refuse it.
TEST(PreservationOverride, ChecksRunInOrder) {
  struct Case {
    std::optional<PreservationGateRecord> current;
    PreservationOverrideRequest request;
    std::string_view error;
  };
  const auto unavailable = record_with(O::Unavailable);
  const std::vector<Case> cases = {
      {std::nullopt, {"C", false, "", ""}, kOverrideNeedsGate},
      {unavailable, {"C", false, "", ""}, kOverrideNeedsAcknowledgement},
      {unavailable, {"C", true, " \t", ""}, kOverrideNeedsReason},
      {unavailable, {"C", true, "r", "  "}, kOverrideNeedsOperator},
      {unavailable, {"C", true, "r", "\xE2\x80\x8B"}, kOverrideNeedsOperator},             // U+200B
      {unavailable, {"C", true, "r", " \xE2\x80\x8D\xEF\xBB\xBF\xE2\xA0\x80 "}, kOverrideNeedsOperator},  // ZWJ, BOM, braille blank
      {record_with(O::CompleteAndVerified), {"C", true, "r", "op"}, kOverrideNotApplicable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto r = override_gate_record(c.current, c.request, "T1");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
}

// The reason and the name are given with outer spaces, and both the override's fields and the
// appended line must hold them trimmed.
TEST(PreservationOverride, KeepsTheRecordAndAppendsItsReason) {
  const PreservationGateRecord before = record_with(O::Incomplete);
  auto once = override_gate_record(before, {"C", true, " disk failing ", " Ana "}, "T1");
  ASSERT_TRUE(once.ok()) << once.error();
  EXPECT_EQ(once->outcome, O::Overridden);
  EXPECT_TRUE(once->unlocksDestructive);
  EXPECT_EQ(once->decidedAt, "T1");
  EXPECT_EQ(once->overrideMeta, (PreservationOverride{true, "disk failing", "Ana", "T1"}));
  std::vector<std::string> reasons = before.reasons;
  reasons.push_back("Authorised override by Ana: proceed without verified backup — disk failing");
  EXPECT_EQ(once->reasons, reasons);
  EXPECT_EQ(once->backupState, before.backupState);
  EXPECT_EQ(once->honestyNote, before.honestyNote);

  // An overridden record may be overridden again; both reasons stay.
  auto twice = override_gate_record(*once, {"C", true, "again", "Bo"}, "T2");
  ASSERT_TRUE(twice.ok());
  EXPECT_EQ(twice->reasons.size(), reasons.size() + 1);
  // The override's fields describe the latest operator only; Ana remains in the reasons.
  EXPECT_EQ(twice->overrideMeta->operatorName, "Bo");
}

// Answers with a fixed report and counts its calls, so a test can prove whether the gate asked the
// system at all.
class ScriptedScanner final : public BackupAssuranceScanner {
 public:
  explicit ScriptedScanner(BackupAssuranceReport r) : report(std::move(r)) {}
  BackupAssuranceReport scan() override {
    ++scans;
    return report;
  }
  BackupAssuranceReport report;
  int scans = 0;
};

// Gives each test a store of its own in a temporary folder, holding the sample case, and a fixed
// clock. The order of the members matters: env_ is built from tmp_, and use_clock_ refers to
// clock_, which must be built before it and destroyed after it.
class GateCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    save_sample_case();
  }
  // Reads the case back from the store, to compare what was written with what a command returned.
  // The case must exist, as the result is dereferenced unchecked.
  DeviceCase stored() { return *load_case("VELK-2030-000001"); }
  std::string record_file() {
    return velk::testing::read_file(root() / "assessments" / "VELK-2030-000001.preservation.json");
  }
  fs::path root() const { return tmp_.path() / "store"; }

  velk::testing::TempDir tmp_;
  velk::testing::ScopedEnv env_{"OSTEL_DEVICE_ASSURANCE_ROOT", root().string()};
  platform::testing::FakeClock clock_{*parse_rfc3339("2030-03-01T09:15:02.250Z")};
  ScopedOverride<platform::Clock> use_clock_{clock_};
};

// Installs no scanner, so the claim is checked against the default report, whose state is
// couldNotVerify. The record must then be built from that report alone.
TEST_F(GateCommands, AClaimedPassIsDecidedOnTheSystemsOwnReport) {
  // The page says verified and current; the system's report says it could not verify.
  ApplyPreservationGateRequest request{"VELK-2030-000001", evidence("verifiedCurrent", "all good", "trust me"),
                                       std::nullopt};
  // Set only on the page's evidence, so that either value would show up in the record if the two
  // sources were mixed.
  request.evidence.latestBackupAgeHours = 2.0;
  request.evidence.destinations = "NAS";
  auto c = apply_preservation_gate(request);
  ASSERT_TRUE(c.ok()) << c.error();
  const PreservationGateRecord& r = *c->preservation;
  EXPECT_EQ(r.outcome, O::Unavailable);
  EXPECT_FALSE(r.unlocksDestructive);
  EXPECT_EQ(r.backupState, "couldNotVerify");
  EXPECT_EQ(r.reasons, (std::vector<std::string>{std::string(kEvidenceNotConfirmed), std::string(kCouldNotVerify),
                                                 std::string(kWindowsNote),
                                                 "M18 summary: " + std::string(kWindowsSummary)}));
  EXPECT_EQ(r.honestyNote, kWindowsNote);
  EXPECT_EQ(r.summary, kWindowsSummary);
  // Empty here, as is the age below: the page's "NAS" and 2.0 hours were dropped with the claim.
  EXPECT_EQ(r.destinations, "");
  EXPECT_EQ(r.latestBackupAgeHours, std::nullopt);
  EXPECT_EQ(r.ageThresholdHours, 48u);
  EXPECT_EQ(c->status, CaseStatus::BackupRequired);

  // Stored as answered, and logged.
  EXPECT_EQ(stored(), *c);
  EXPECT_EQ(record_file(), store_json(r));
  const auto events = read_passport_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, "backup_gate_unavailable");
  EXPECT_EQ(events[0].summary, "Preservation gate → Unavailable");
  EXPECT_EQ(events[0].detail, join(r.reasons, " · "));
  EXPECT_EQ(events[0].operatorName, "Tech");
  EXPECT_EQ(events[0].deviceKey, "acme|book|sn1");
  // The event and the case carry the same timestamp, so the log entry can be matched to the update
  // it describes.
  EXPECT_EQ(events[0].at, c->updatedAt);
}

TEST_F(GateCommands, AConfirmedPassUnlocksAndOnlyAClaimedPassIsChecked) {
  // Only the state is changed, so the report's summary still differs from "page" and shows which
  // evidence was used.
  BackupAssuranceReport verified = backup_assurance_unverified_report();
  verified.state = "verifiedCurrent";
  ScriptedScanner scanner(verified);
  ScopedOverride<BackupAssuranceScanner> use(scanner);

  // The spaces around the state prove that the claim is recognised after trimming, and so cannot
  // slip past the scan.
  auto c = apply_preservation_gate({"VELK-2030-000001", evidence(" verifiedCurrent ", "page"), std::nullopt});
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(scanner.scans, 1);
  EXPECT_EQ(c->preservation->outcome, O::CompleteAndVerified);
  EXPECT_EQ(c->preservation->summary, "page");  // the page's evidence stands
  EXPECT_EQ(c->status, CaseStatus::BackupComplete);

  // Override, then a new gate run discards the override.
  ASSERT_TRUE(apply_preservation_gate({"VELK-2030-000001", evidence("notConfigured"), std::nullopt}).ok());
  // Still 1: evidence that does not claim a pass cannot unlock, so the gate decides on it without
  // a scan.
  EXPECT_EQ(scanner.scans, 1);
  auto overridden = record_preservation_override({"VELK-2030-000001", true, "r", " Ana "});
  ASSERT_TRUE(overridden.ok()) << overridden.error();
  // The status follows the unlock flag, so an override completes the case although no backup was
  // verified.
  EXPECT_EQ(overridden->status, CaseStatus::BackupComplete);
  EXPECT_EQ(record_file(), store_json(*overridden->preservation));
  const auto events = read_passport_events();
  EXPECT_EQ(events.back().kind, "backup_gate_override");
  EXPECT_EQ(events.back().summary, "Preservation gate override — proceed without verified backup");
  EXPECT_EQ(events.back().detail, "Operator Ana · r");
  EXPECT_EQ(events.back().operatorName, "Ana");
  EXPECT_EQ(events.back().at, overridden->updatedAt);

  // The gate builds a new record and does not amend the old one, so the override and the status it
  // gave are both gone.
  auto again = apply_preservation_gate({"VELK-2030-000001", evidence("verifiedStale"), std::nullopt});
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->preservation->overrideMeta, std::nullopt);
  EXPECT_EQ(again->status, CaseStatus::BackupRequired);
}

TEST_F(GateCommands, RefusalsWriteNothing) {
  auto missing = apply_preservation_gate({"VELK-2030-000099", evidence("notConfigured"), std::nullopt});
  ASSERT_FALSE(missing.ok());
  // The store's error text reaches the caller unchanged.
  EXPECT_EQ(missing.error(), "Case not found: VELK-2030-000099");

  // No gate record yet; then a verified record that cannot be overridden.
  EXPECT_EQ(record_preservation_override({"VELK-2030-000001", true, "r", "op"}).error(), kOverrideNeedsGate);
  BackupAssuranceReport verified = backup_assurance_unverified_report();
  verified.state = "verifiedCurrent";
  ScriptedScanner scanner(verified);
  ScopedOverride<BackupAssuranceScanner> use(scanner);
  ASSERT_TRUE(apply_preservation_gate({"VELK-2030-000001", evidence("verifiedCurrent"), std::nullopt}).ok());
  // Captures the three places a gate write touches: the case, the record file and the event log.
  // The refused override below must leave all of them as they were.
  const DeviceCase before = stored();
  const std::string file_before = record_file();
  const std::size_t events = read_passport_events().size();
  EXPECT_EQ(record_preservation_override({"VELK-2030-000001", true, "r", "op"}).error(), kOverrideNotApplicable);
  EXPECT_EQ(stored(), before);
  EXPECT_EQ(record_file(), file_before);
  EXPECT_EQ(read_passport_events().size(), events);
}

}  // namespace
}  // namespace velk::assurance
