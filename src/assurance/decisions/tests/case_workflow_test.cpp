// The case steps on a store in a temporary folder, with a fixed clock.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fake_clock.h"

#include "assurance/case_store/case_store.h"
#include "assurance/decisions/case_workflow.h"
#include "velk/base/scoped_override.h"
#include "velk/base/time.h"
#include "velk/testing/files.h"
#include "velk/testing/scoped_env.h"
#include "velk/testing/temp_dir.h"

namespace velk::assurance {
namespace {

namespace fs = std::filesystem;
using velk::testing::mode_of;
using velk::testing::read_file;
using velk::testing::write_file;

// The fake clock's starting instant as the case steps write it, with milliseconds and a "+00:00"
// offset. It has to change together with the time given to `clock_`.
constexpr std::string_view kNow = "2030-03-01T09:15:02.250+00:00";

// Each test gets its own store in a fresh temporary folder, holding one case that has no
// assessment, and a clock that stands still until a test advances it. Tests change the case either
// through the workflow steps or, to reach a state directly, with `stored()`, an edit and `put()`.
class CaseWorkflow : public ::testing::Test {
 protected:
  void SetUp() override {
    DeviceCase c;
    c.caseId = "VELK-2030-000001";
    c.createdAt = "2030-03-01T09:00:00+00:00";
    c.updatedAt = c.createdAt;
    c.technician = "Tech";
    c.identity.manufacturer = "Acme";
    c.identity.internalKey = "acme|book|1";
    c.assessmentAlgorithmVersion = "1.0.0";
    put(c);
  }
  // Writes the case straight to the store, so no passport event is logged and no status rule runs.
  // The lock ends with the call, before the next step needs the store. A failed ASSERT here leaves
  // this helper, not the test that called it.
  void put(const DeviceCase& c) {
    auto lock = lock_store();
    ASSERT_TRUE(lock.ok());
    ASSERT_TRUE(save_case(*lock, c).ok());
  }
  // Dereferences the result unchecked, so it is meant for moments when the case is known to be in
  // the store.
  DeviceCase stored() { return *load_case(kId); }
  std::vector<PassportEvent> events() { return read_passport_events(); }
  SaveIntakeRequest request() {
    SaveIntakeRequest r;
    r.caseId = kId;
    r.snapshot.caseId = kId;
    r.snapshot.mode = "deep";
    r.snapshot.startedAt = "2030-03-01T09:10:00+00:00";
    r.snapshot.finishedAt = "2030-03-01T09:14:00+00:00";
    // Two ok, one fail and one skipped, so that the summary line must read "2 ok / 1 failed" and
    // show that a skipped step counts as neither.
    r.snapshot.steps = {{"identity", "Identity", "ok", ""},
                        {"vitals", "Vitals", "ok", ""},
                        {"storage", "Storage", "fail", ""},
                        {"battery", "Battery", "skipped", ""}};
    r.snapshot.batteryPercent = 87;
    r.identity.manufacturer = "Acme";
    r.identity.model = "X1";
    r.identity.serialPublic = "ABC";
    return r;
  }

  static constexpr std::string_view kId = "VELK-2030-000001";
  // The order of these members matters: `env_` reads `tmp_`'s path and `use_clock_` refers to
  // `clock_`, so each must be built after, and destroyed before, the member it uses.
  velk::testing::TempDir tmp_;
  velk::testing::ScopedEnv env_{"OSTEL_DEVICE_ASSURANCE_ROOT", (tmp_.path() / "store").string()};
  platform::testing::FakeClock clock_{*parse_rfc3339("2030-03-01T09:15:02.250Z")};
  ScopedOverride<platform::Clock> use_clock_{clock_};
};

TEST_F(CaseWorkflow, TheSnapshotIsStoredWholeOwnerOnlyAndReadBack) {
  SaveIntakeRequest r = request();
  auto saved = save_intake(r);
  ASSERT_TRUE(saved.ok()) << saved.error();
  const fs::path file = *intake_snapshot_path(kId);
  // Compares the whole file with the indented writer's output, byte for byte.
  EXPECT_EQ(read_file(file), write_intake_snapshot_indented(r.snapshot));
  EXPECT_EQ(mode_of(file), 0600u);
  // A whole-number percentage is still written with a decimal part: 87 becomes 87.0.
  EXPECT_NE(read_file(file).find("\"batteryPercent\": 87.0"), std::string::npos);
  auto back = get_intake(kId);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, r.snapshot);

  // No temporary sibling is left beside it.
  std::size_t entries = 0;
  // Counts what lies in the snapshot's folder; one entry means just the snapshot itself.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(file.parent_path())) ++entries;
  EXPECT_EQ(entries, 1u);

  EXPECT_EQ(saved->lastIntakeMode, "deep");
  EXPECT_EQ(saved->lastIntakeAt, "2030-03-01T09:14:00+00:00");
  EXPECT_EQ(saved->updatedAt, kNow);
  // Stops at "index " because the rest depends on the scoring, which this test does not pin down.
  EXPECT_TRUE(saved->lastIntakeSummary->starts_with("deep mode \xE2\x80\x94 2 ok / 1 failed \xC2\xB7 index "));
  // The case handed back must equal the one on disk, not merely resemble it.
  EXPECT_EQ(stored(), *saved);
}

TEST_F(CaseWorkflow, AMismatchedOrUnwritableSnapshotChangesNothing) {
  const DeviceCase before = stored();
  SaveIntakeRequest r = request();
  // One trailing space on the snapshot's id is enough for the refusal, as the request keeps the
  // plain id.
  r.snapshot.caseId = std::string(kId) + " ";
  EXPECT_EQ(save_intake(r).error(), "Snapshot case_id mismatch.");

  // A snapshot file that cannot be replaced.
  r = request();
  // A non-empty folder sits where the file belongs, so putting the snapshot in place fails. The
  // checks after it cover both refusals at once: same case, no events.
  fs::create_directories(*intake_snapshot_path(kId) / "occupied");
  EXPECT_FALSE(save_intake(r).ok());
  EXPECT_EQ(stored(), before);
  EXPECT_TRUE(events().empty());

  // The request's own id is trimmed when the case is loaded; the snapshot's
  // must match it byte for byte.
  fs::remove_all(*intake_snapshot_path(kId));
  // Both ids carry the same padding, so they match each other while the case is still found under
  // the trimmed id. The stored snapshot then keeps the padded spelling.
  r.caseId = "  " + std::string(kId) + " ";
  r.snapshot.caseId = r.caseId;
  ASSERT_TRUE(save_intake(r).ok());
  EXPECT_EQ(get_intake(kId)->caseId, r.caseId);
}

TEST_F(CaseWorkflow, TheDeviceKeyIsFilledOnlyWhenMissingAndASerialIsGiven) {
  struct Case {
    std::string manufacturer, serial, key, want;
  };
  // The model is "X1" in each row. An empty manufacturer leaves an empty first part and the rest
  // is lowercased, giving "|x1|abc"; a blank serial gives no key at all; a key that is already
  // there is kept with its own capitals.
  for (const Case& k : std::vector<Case>{{"", "ABC", "", "|x1|abc"},
                                         {"Acme", "   ", "", ""},
                                         {"Acme", "ABC", "Own|KEY", "Own|KEY"}}) {
    SaveIntakeRequest r = request();
    r.identity.manufacturer = k.manufacturer;
    r.identity.serialPublic = k.serial;
    r.identity.internalKey = k.key;
    auto saved = save_intake(r);
    ASSERT_TRUE(saved.ok()) << saved.error();
    EXPECT_EQ(saved->identity.internalKey, k.want);
    // The event must carry the new key, which holds only if the identity is set on the case before
    // the event is built.
    EXPECT_EQ(events().back().deviceKey, k.want);
  }
}

TEST_F(CaseWorkflow, ARescoreKeepsTheCosmeticGradeAndAWaitingVerificationKeepsItsStatus) {
  // The notes are padded to show the trimming, and the empty operator name makes the event fall
  // back to the case's technician.
  SetCosmeticGradeRequest grade{std::string(kId), ConditionGrade::Good, "  light scuffs\n", ""};
  auto graded = set_cosmetic_grade(grade);
  ASSERT_TRUE(graded.ok()) << graded.error();
  EXPECT_EQ(graded->assessment->cosmeticNotes, "light scuffs");
  EXPECT_EQ(graded->status, CaseStatus::Draft);  // grading moves no status
  EXPECT_EQ(events().back().operatorName, "Tech");

  DeviceCase c = stored();
  // A verification without its `after` side puts the case in the waiting state, so both the save
  // and the next start must give VerificationPending.
  c.finalVerification.emplace();
  put(c);
  auto saved = save_intake(request());
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(saved->assessment->cosmeticGrade, ConditionGrade::Good);
  EXPECT_EQ(saved->assessment->cosmeticNotes, "light scuffs");
  EXPECT_EQ(saved->status, CaseStatus::VerificationPending);
  EXPECT_EQ(mark_intake_running(kId)->status, CaseStatus::VerificationPending);
  EXPECT_EQ(events().back().summary, "Final verification re-measure started");

  // Failing an intake falls back on what the case holds.
  EXPECT_EQ(mark_intake_failed(kId, " \t")->status, CaseStatus::AssessmentComplete);
  EXPECT_EQ(events().back().detail, "No reason supplied.");
  c = stored();
  // With the assessment taken away the same step falls back to Draft.
  c.assessment.reset();
  put(c);
  EXPECT_EQ(mark_intake_failed(kId, "  cable  pulled \n")->status, CaseStatus::Draft);
  EXPECT_EQ(events().back().detail, "cable  pulled");
}

TEST_F(CaseWorkflow, GettingAnIntakeNamesWhatIsMissing) {
  // The first id has no case and the second has a case without a snapshot; each must be named by
  // its own error.
  EXPECT_EQ(get_intake("VELK-2030-000009").error(), "Case not found: VELK-2030-000009");
  EXPECT_EQ(get_intake(kId).error(), "No intake snapshot for case VELK-2030-000001");
  ASSERT_TRUE(save_intake(request()).ok());
  const fs::path file = *intake_snapshot_path(kId);
  std::string text = read_file(file);
  // Cuts from the "steps" key up to the "postureScore" key, which removes that one field whole and
  // leaves the JSON well formed. The error must then be about the missing field, not about syntax.
  const auto at = text.find("  \"steps\"");
  const auto end = text.find("  \"postureScore\"");
  text.erase(at, end - at);
  write_file(file, text);
  const std::string e = get_intake(kId).error();
  EXPECT_TRUE(e.starts_with("missing field `steps` at line ")) << e;
}

TEST_F(CaseWorkflow, ChecksRefuseACaseWithoutAssessmentAndAFailedAppendKeepsTheDecision) {
  EXPECT_EQ(run_pre_purchase(kId).error(),
            "Run Quick or Deep Intake first \xE2\x80\x94 Pre-Purchase Check needs scored evidence.");
  EXPECT_EQ(run_pre_sale(kId).error(),
            "Run Quick or Deep Intake first \xE2\x80\x94 Pre-Sale Check needs scored evidence.");

  DeviceCase c = stored();
  // Chosen because a positive outcome moves a case only out of AssessmentComplete or
  // DecisionRequired; from BackupRequired the status must stay.
  c.status = CaseStatus::BackupRequired;
  c.assessment.emplace();
  // A usable index of 80, low risk, good grades and no red flags: no blocking or condition rule
  // applies, so the closing reason stands alone and the outcomes are Recommended and Ready.
  c.assessment->index.overall = 80;
  c.assessment->index.overallAvailable = true;
  c.assessment->index.overallRisk = OverallRisk::Low;
  c.assessment->technicalGrade = ConditionGrade::Good;
  c.assessment->cosmeticGrade = ConditionGrade::Good;
  put(c);
  auto decided = run_pre_purchase(kId);
  ASSERT_TRUE(decided.ok()) << decided.error();
  EXPECT_EQ(decided->status, CaseStatus::BackupRequired);  // a positive check leaves it
  EXPECT_EQ(events().back().summary, "Pre-Purchase Check \xE2\x86\x92 Recommended");
  // With a single reason the detail is just "code: summary", without a separator.
  EXPECT_EQ(events().back().detail, "evidence_supports: " + decided->prePurchase->reasons[0].summary);

  auto sale = run_pre_sale(kId);
  ASSERT_TRUE(sale.ok());
  EXPECT_EQ(sale->prePurchase, decided->prePurchase);  // the other kind is kept
  EXPECT_EQ(events().back().summary, "Pre-Sale Check \xE2\x86\x92 Ready");

  // A log that cannot be appended to: the decision is saved all the same.
  fs::remove(passport_events_path());
  fs::create_directories(passport_events_path() / "x");
  c = stored();
  // `overall` is still 80, but the index counts as usable only when this flag is set too, so the
  // outcome turns to NotReady.
  c.assessment->index.overallAvailable = false;
  put(c);
  // The step reports the failed append as an error, yet the decision and the status are already on
  // disk: the case is saved before its events are logged. A caller must not take an error to mean
  // that nothing changed.
  EXPECT_FALSE(run_pre_sale(kId).ok());
  EXPECT_EQ(stored().preSale->outcome, PreSaleOutcome::NotReady);
  EXPECT_EQ(stored().status, CaseStatus::DecisionRequired);
}

TEST_F(CaseWorkflow, TheChecklistIsPrefilledFromTheEvidenceOnce) {
  DeviceCase c = stored();
  // Returns a copy of the stage with that id, or a default stage with an empty id if the list has
  // none.
  const auto status_of = [](const RefurbishmentChecklist& l, std::string_view id) {
    for (const auto& s : l.stages) {
      if (s.id == id) return s;
    }
    return RefurbishmentStage{};
  };
  RefurbishmentChecklist l = new_refurbishment_checklist(c, std::string(kNow), "Op");
  ASSERT_EQ(l.stages.size(), 12u);
  // A case without evidence gives every stage in table order, NotStarted and with nothing filled
  // in. Comparing whole stages also catches a stray note or stamp.
  for (std::size_t i = 0; i < l.stages.size(); ++i) {
    EXPECT_EQ(l.stages[i].id, kRefurbishmentStages[i].id);
    EXPECT_EQ(l.stages[i], (RefurbishmentStage{std::string(kRefurbishmentStages[i].id),
                                               std::string(kRefurbishmentStages[i].label),
                                               StageStatus::NotStarted, "", "", std::nullopt, ""}));
  }

  c.assessment.emplace();  // cosmetic still ungraded
  c.preservation.emplace();
  c.preservation->summary = "gate says";
  struct Gate {
    PreservationOutcome outcome;
    StageStatus want;
  };
  // Complete gives a pass, warnings and an override give a pass with warnings, and the two
  // unfinished outcomes leave the stage untouched, which is why their notes must stay empty even
  // though the gate has a summary.
  for (const Gate& g : std::vector<Gate>{{PreservationOutcome::CompleteAndVerified, StageStatus::Pass},
                                         {PreservationOutcome::CompleteWithWarnings, StageStatus::PassWithWarnings},
                                         {PreservationOutcome::Overridden, StageStatus::PassWithWarnings},
                                         {PreservationOutcome::Incomplete, StageStatus::NotStarted},
                                         {PreservationOutcome::Cancelled, StageStatus::NotStarted}}) {
    c.preservation->outcome = g.outcome;
    // "T" is no real time; it shows that the given stamp is passed through as it is.
    const RefurbishmentStage s = status_of(new_refurbishment_checklist(c, "T", "Op"), "data_preservation");
    EXPECT_EQ(s.status, g.want);
    EXPECT_EQ(s.notes, g.want == StageStatus::NotStarted ? "" : "gate says");
  }
  l = new_refurbishment_checklist(c, "T", "Op");
  EXPECT_EQ(status_of(l, "diagnostics").status, StageStatus::Pass);
  // The version comes from the case's own field, set to 1.0.0 in SetUp, not from the assessment,
  // which was emplaced empty.
  EXPECT_EQ(status_of(l, "diagnostics").notes, "Device Index scored (algorithm 1.0.0)");
  EXPECT_EQ(status_of(l, "diagnostics").updatedAt, "T");
  EXPECT_EQ(status_of(l, "diagnostics").updatedBy, "Op");
  EXPECT_EQ(status_of(l, "cosmetic_review").status, StageStatus::NotStarted);
  // The worst grade still counts as a finished review; what matters is that it is no longer
  // Ungraded.
  c.assessment->cosmeticGrade = ConditionGrade::NotSuitable;
  EXPECT_EQ(status_of(new_refurbishment_checklist(c, "T", "Op"), "cosmetic_review").notes,
            "Cosmetic grade: NotSuitable");

  // Started by the trimmed operator, or the technician for a blank one; a
  // second start resumes it untouched, whatever the status was.
  auto started = start_refurbishment({std::string(kId), "  Ann  "});
  ASSERT_TRUE(started.ok()) << started.error();
  EXPECT_EQ(started->refurbishment->startedBy, "Ann");
  EXPECT_EQ(events().back().summary, "Refurbishment checklist started (12 stages)");
  c = stored();
  // Verified is set by hand to show that a resume overrides even a status from the end of the
  // process.
  c.status = CaseStatus::Verified;
  put(c);
  // With the clock an hour on, a resume that rebuilt or restamped the checklist would differ from
  // the first one and fail the comparison below.
  clock_.advance(std::chrono::hours(1));
  auto resumed = start_refurbishment({std::string(kId), "   "});
  ASSERT_TRUE(resumed.ok());
  EXPECT_EQ(resumed->refurbishment, started->refurbishment);
  EXPECT_EQ(resumed->status, CaseStatus::RefurbishmentInProgress);
  EXPECT_EQ(events().back().kind, "refurbishment_resumed");
  // The blank operator is replaced by the technician for the resume event, while the checklist
  // itself still names Ann as its starter.
  EXPECT_EQ(events().back().operatorName, "Tech");
  EXPECT_EQ(events().back().detail, "Status tracking only \xE2\x80\x94 no wipe, no silent uninstalls.");
}

}  // namespace
}  // namespace velk::assurance
