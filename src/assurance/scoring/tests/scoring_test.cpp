/*
 * Checks score_intake from outside, with hand-built snapshots and a fake clock that stands still
 * unless a test advances it. The helpers build a snapshot from a list of successful steps, score
 * it through Scorer and pick dimensions, finding ids or flag ids out of the result. The tests
 * cover an empty, a quick and a deep intake and the edges of storage, battery, posture and index.
 * Several compare whole lists of ids, so the order in which the scoring records its evidence is
 * fixed here too.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assurance/scoring/scoring.h"
#include "fake_clock.h"

namespace velk::assurance {
namespace {

using namespace std::chrono_literals;

// A snapshot whose listed steps all ended "ok".
IntakeSnapshot with_steps(std::initializer_list<std::string_view> ok_steps) {
  // Apart from mode and steps, the snapshot stays as empty_intake_snapshot makes it, so a test
  // sets just the readings it is about.
  IntakeSnapshot s = empty_intake_snapshot("VELK-2030-000001");
  s.mode = "quick";
  // A step succeeds by the exact status "ok"; the storage test below shows that "OK" does not
  // count.
  for (std::string_view id : ok_steps) s.steps.push_back({std::string(id), std::string(id), "ok", "done"});
  return s;
}

// Storage "OK" on one volume and the given posture: 35 points of weight.
IntakeSnapshot storage_and_posture(std::uint32_t posture) {
  IntakeSnapshot s = with_steps({"storage", "security"});
  s.diskSmartStatuses = {"C:: OK"};
  s.postureScore = posture;
  return s;
}

// A fresh Scorer{} starts its clock at the same 09:00, so separate runs give equal stamps unless
// auto-advance is set.
struct Scorer {
  velk::platform::testing::FakeClock clock{std::chrono::sys_days{std::chrono::year{2030} / 3 / 1} + 9h};
  ConditionAssessment operator()(const IntakeSnapshot& s) const { return score_intake(s, clock); }
};

// Returns a reference into the assessment. It can be read from a temporary within one expression,
// as in dim(Scorer{}(s), id).score, but must not be kept beyond it.
const CategoryScore& dim(const ConditionAssessment& a, std::string_view id) {
  for (const CategoryScore& d : a.index.dimensions) {
    if (d.categoryId == id) return d;
  }
  // An unknown id throws, so a misspelt one fails the test instead of being compared with some
  // other dimension.
  throw std::out_of_range(std::string(id));
}

// The dimension `id` is scored `score` with the label `label`.
void expect_scored(const ConditionAssessment& a, std::string_view id, std::uint32_t score, std::string_view label,
                   double input) {
  // The input appears in the failure messages alone, to tell which row of a table failed.
  const CategoryScore& d = dim(a, id);
  EXPECT_TRUE(d.available) << id << " " << input;
  EXPECT_EQ(d.score, score) << id << " " << input;
  EXPECT_EQ(d.statusLabel, label) << id << " " << input;
}

// Keeps the order of recording, which the callers compare as well.
std::vector<std::string> finding_ids(const ConditionAssessment& a) {
  std::vector<std::string> ids;
  for (const AssessmentFinding& f : a.findings) ids.push_back(f.id);
  return ids;
}

std::vector<std::string> flag_ids(const ConditionAssessment& a) {
  std::vector<std::string> ids;
  for (const RedFlag& f : a.redFlags) ids.push_back(f.id);
  return ids;
}

// With no steps and no readings, each dimension must give its own reason, and nothing may be
// recorded or flagged.
TEST(ScoreIntake, EmptySnapshotLeavesEveryDimensionUnavailable) {
  const ConditionAssessment a = Scorer{}(empty_intake_snapshot("VELK-2030-000001"));
  ASSERT_EQ(a.index.dimensions.size(), 8u);
  // One reason for each entry of kDimensions in the same order, as the loop pairs them by index.
  // The storage text is the one for a step not listed, not for a failed one.
  const std::vector<std::string> reasons = {
      "Identity/vitals steps did not complete successfully.",
      "Storage step not run in this intake.",
      "Battery step not run or failed.",
      "No successful vitals sample in this intake.",
      "Thermal telemetry not collected in Quick/Deep Intake Phase 2.",
      "Peripheral overview not run (Quick Check) or failed.",
      "No security posture score in intake evidence.",
      "Deep inventory not run or failed.",
  };
  for (std::size_t i = 0; i < 8; ++i) {
    const CategoryScore& d = a.index.dimensions[i];
    EXPECT_EQ(d.categoryId, kDimensions[i].id);
    EXPECT_EQ(d.label, kDimensions[i].label);
    EXPECT_EQ(d.weight, kDimensions[i].weight);
    // Compares the whole struct, so a stray score, evidence id or confidence fails too.
    EXPECT_EQ(d, (CategoryScore{d.categoryId, d.label, d.weight, std::nullopt, false, reasons[i],
                                Confidence::InsufficientData, {}, "Unavailable"}));
  }
  EXPECT_TRUE(a.findings.empty());
  EXPECT_TRUE(a.redFlags.empty());
  EXPECT_EQ(a.index.usedWeight, 0u);
  EXPECT_EQ(a.index.maxWeight, 100u);
  EXPECT_FALSE(a.index.overall.has_value());
  EXPECT_FALSE(a.index.overallAvailable);
  EXPECT_EQ(a.index.overallUnavailableReason, "Insufficient evidence for overall index (available weight 0/35 required).");
  // Unknown and not Low: the absence of flags says nothing when there is no index.
  EXPECT_EQ(a.index.overallRisk, OverallRisk::Unknown);
  EXPECT_EQ(a.technicalGrade, ConditionGrade::Ungraded);
  EXPECT_EQ(a.cosmeticGrade, ConditionGrade::Ungraded);
  EXPECT_EQ(a.cosmeticNotes, "");
  EXPECT_EQ(a.recommendedAction,
            "Collect more intake evidence (storage + security at minimum) before publishing a Device Index.");
  EXPECT_EQ(a.index.recommendedAction, a.recommendedAction);
  EXPECT_EQ(a.algorithmVersion, "1.0.0");
  EXPECT_EQ(a.index.algorithmVersion, "1.0.0");
  // The clock is not advanced here, so the last reading equals the start.
  EXPECT_EQ(a.scoredAt, "2030-03-01T09:00:00+00:00");
}

// Follows one intake from its readings to the index, with the texts, the evidence, the time stamps
// and the weighing checked on the way.
TEST(ScoreIntake, QuickIntakeWithMemoryPressureScoresEightyOne) {
  IntakeSnapshot s = with_steps({"identity", "vitals", "storage", "security"});
  s.identitySummary = "Acme Book 14 (SN-77AB)";
  // One above the threshold of 95, which adds the warning and lowers hardware from 88 to 76.
  s.vitalsMemUsedPct = 96.0;
  s.diskSmartStatuses = {"C:: OK"};
  s.postureScore = 72;
  s.postureVerdict = "Fair";
  Scorer scorer;
  // Each reading moves the clock on by 1.5 ms, so a stamp tells how many readings came before it.
  scorer.clock.set_auto_advance(1500us);
  const ConditionAssessment a = scorer(s);

  // The vitals step appears twice, as fact-vitals for hardware and as obs-stability-vitals for
  // stability, with the storage finding between them because storage is the second dimension.
  EXPECT_EQ(finding_ids(a), (std::vector<std::string>{"fact-identity", "fact-vitals", "warn-mem-pressure",
                                                      "fact-smart-0", "obs-stability-vitals", "fact-posture"}));
  EXPECT_TRUE(a.redFlags.empty());
  const AssessmentFinding& identity = a.findings[0];
  EXPECT_EQ(identity.summary, "Acme Book 14 (SN-77AB)");
  EXPECT_EQ(identity.source, "machine_identity");
  EXPECT_EQ(identity.at, "2030-03-01T09:00:00+00:00");
  // No vitals summary was set, so this is the fallback text.
  EXPECT_EQ(a.findings[1].summary, "Vitals captured");
  EXPECT_EQ(a.findings[2].summary, "Memory use high (96%)");
  EXPECT_EQ(a.findings[2].findingClass, FindingClass::Warning);
  EXPECT_EQ(a.findings[2].confidence, Confidence::Medium);
  EXPECT_EQ(a.findings[2].at, "2030-03-01T09:00:00.003+00:00");  // each finding reads the clock
  EXPECT_EQ(a.findings[3].summary, "C:: OK");
  EXPECT_EQ(a.findings[5].summary, "Posture score 72 (Fair)");

  const CategoryScore& hw = dim(a, "hardware_integrity");
  EXPECT_EQ(hw.score, 76u);
  // The warning counts as evidence beside the two facts, and its medium confidence does not lower
  // that of the dimension.
  EXPECT_EQ(hw.evidenceIds, (std::vector<std::string>{"fact-identity", "fact-vitals", "warn-mem-pressure"}));
  EXPECT_EQ(hw.confidence, Confidence::High);
  EXPECT_EQ(hw.statusLabel, "Pass");
  EXPECT_EQ(dim(a, "storage_health").score, 92u);
  EXPECT_EQ(dim(a, "storage_health").evidenceIds, std::vector<std::string>{"fact-smart-0"});
  EXPECT_EQ(dim(a, "system_stability").score, 85u);
  EXPECT_EQ(dim(a, "system_stability").confidence, Confidence::Medium);
  EXPECT_EQ(dim(a, "security_posture").score, 72u);
  EXPECT_EQ(dim(a, "security_posture").statusLabel, "Advisory");
  EXPECT_FALSE(dim(a, "battery_health").available);

  // 15 + 20 + 10 + 15 for hardware, storage, stability and posture; the other four dimensions are
  // unavailable.
  EXPECT_EQ(a.index.usedWeight, 60u);
  // The sum is 1140 for hardware, 1840 for storage, 850 for stability and 1080 for posture. The
  // quotient 81.8 is cut, not rounded to 82.
  EXPECT_EQ(a.index.overall, 81u);  // 4910 / 60
  EXPECT_TRUE(a.index.overallAvailable);
  EXPECT_FALSE(a.index.overallUnavailableReason.has_value());
  EXPECT_EQ(a.technicalGrade, ConditionGrade::Good);
  EXPECT_EQ(a.index.overallRisk, OverallRisk::Low);
  EXPECT_EQ(a.recommendedAction, "Technical condition supports continue \u2014 complete cosmetic grade and any advisories.");
  EXPECT_EQ(a.index.recommendedAction, a.recommendedAction);
  // Six findings took six readings of 1.5 ms, which puts the seventh at 9 ms.
  EXPECT_EQ(a.scoredAt, "2030-03-01T09:00:00.009+00:00");  // read after the last finding

  // Below 95% there is no pressure; the threshold itself counts.
  s.vitalsMemUsedPct = 94.9;
  EXPECT_EQ(dim(Scorer{}(s), "hardware_integrity").score, 88u);
  s.vitalsMemUsedPct = 95.0;
  EXPECT_EQ(dim(Scorer{}(s), "hardware_integrity").score, 76u);
}

// A failing volume must set grade, risk and action by itself, while the index is still given.
TEST(ScoreIntake, FailingVolumeIsCriticalWhateverTheIndex) {
  // The highest posture score, so the low index comes from the storage alone.
  IntakeSnapshot s = storage_and_posture(100);
  // The unreadable volume comes first to show that it is skipped but keeps its number: the
  // findings begin at fact-smart-1. "Pred Fail" is found inside a longer text.
  s.diskSmartStatuses = {"D:: Unknown", "C:: OK", "E:: Pred Fail"};
  const ConditionAssessment a = Scorer{}(s);
  EXPECT_EQ(finding_ids(a), (std::vector<std::string>{"fact-smart-1", "fact-smart-2", "fact-posture"}));
  const CategoryScore& storage = dim(a, "storage_health");
  EXPECT_EQ(storage.score, 25u);
  EXPECT_EQ(storage.statusLabel, "Fail");
  EXPECT_EQ(storage.evidenceIds, (std::vector<std::string>{"fact-smart-1", "fact-smart-2"}));
  ASSERT_EQ(flag_ids(a), std::vector<std::string>{"rf-storage-fail"});
  const RedFlag& flag = a.redFlags[0];
  EXPECT_EQ(flag.severity, RedFlagSeverity::Critical);
  EXPECT_EQ(flag.source, "disk_overview");
  // No disk summary is set yet, so the flag carries the fallback text.
  EXPECT_EQ(flag.evidenceSummary, "Storage reported a failing/critical SMART status.");
  EXPECT_EQ(flag.recommendedAction, "Do not sell or deploy until storage is replaced or verified by a specialist.");
  EXPECT_EQ(a.index.overall, 57u);  // (500 + 1500) / 35: the index stays as computed
  // An index of 57 alone would be graded Poor; the critical flag decides.
  EXPECT_EQ(a.technicalGrade, ConditionGrade::NotSuitable);
  EXPECT_EQ(a.index.overallRisk, OverallRisk::Critical);
  EXPECT_EQ(a.recommendedAction,
            "Manual review required \u2014 critical findings must be resolved before accept, sale, or deploy.");

  // Any case of "fail" or "critical" marks the storage failing; the disk
  // summary, when there is one, is the flag's evidence.
  s.diskSmartStatuses = {"C:: CRITICAL"};
  s.diskSummary = "1 volume critical";
  const ConditionAssessment b = Scorer{}(s);
  EXPECT_EQ(dim(b, "storage_health").statusLabel, "Fail");
  // Stops the test here if the flag is missing, since the next line reads the first element.
  ASSERT_EQ(b.redFlags.size(), 1u);
  EXPECT_EQ(b.redFlags[0].evidenceSummary, "1 volume critical");
}

// Covers the ways in which storage ends without a score. The reasons differ, so a user can tell a
// step that was not run from one that failed or brought nothing usable.
TEST(ScoreIntake, StorageWithoutAUsableStatusIsUnavailable) {
  struct Case {
    std::vector<IntakeStepResult> steps;
    std::vector<std::string> statuses;
    std::string reason;
    std::vector<std::string> findings;
  };
  const IntakeStepResult ok{"storage", "Storage", "ok", ""};
  // The first three rows carry a good status that must be ignored because the step did not
  // succeed; the third shows that the status is compared with its case. Only the empty list
  // records an observation: unreadable volumes leave no finding.
  const Case cases[] = {
      {{}, {"C:: OK"}, "Storage step not run in this intake.", {}},
      {{{"storage", "Storage", "fail", "timeout"}}, {"C:: OK"}, "Storage step failed \u2014 no score invented.", {}},
      {{{"storage", "Storage", "OK", ""}}, {"C:: OK"}, "Storage step failed \u2014 no score invented.", {}},
      {{ok}, {}, "Disk overview returned no SMART/health statuses.", {"obs-storage-empty"}},
      {{ok}, {"C:: Unavailable", "D:: UNKNOWN (no SMART)"}, "All volume SMART/health readings were Unavailable.", {}},
  };
  for (const Case& c : cases) {
    IntakeSnapshot s = with_steps({});
    s.steps = c.steps;
    s.diskSmartStatuses = c.statuses;
    s.diskSummary = "summary";
    const ConditionAssessment a = Scorer{}(s);
    const CategoryScore& storage = dim(a, "storage_health");
    EXPECT_FALSE(storage.available) << c.reason;
    EXPECT_EQ(storage.unavailableReason, c.reason);
    // Holds for the row with an observation as well: the finding exists, but an unavailable
    // dimension does not name it.
    EXPECT_TRUE(storage.evidenceIds.empty());
    EXPECT_EQ(finding_ids(a), c.findings) << c.reason;
  }
  IntakeSnapshot s = with_steps({"storage"});
  s.diskSummary = "no volumes";
  // Taken as a copy, because the assessment it comes from is gone at the end of the statement.
  const AssessmentFinding empty = Scorer{}(s).findings.at(0);
  EXPECT_EQ(empty.summary, "No volume SMART statuses available");
  EXPECT_EQ(empty.detail, "no volumes");
  EXPECT_EQ(empty.confidence, Confidence::InsufficientData);
}

// Checks score, label, flag and text for one percentage at a time, then the effect of the battery
// on a full index.
TEST(ScoreIntake, BatteryByMaximumCapacity) {
  struct Case {
    double pct;
    std::uint32_t score;
    std::string label;
    // Empty where no flag is expected, which is from 70% upwards.
    std::optional<RedFlagSeverity> flag;
    std::string text;
  };
  // The rows sit on the edges. 69.5 rounds up to 70 but is still Degraded and flagged, while 70
  // itself is Fair and not flagged. 50 is the last medium flag before high. 0.5 rounds up to 1,
  // and 104 and -3 are clamped while their texts keep the reported number.
  const Case cases[] = {
      {69.5, 70, "Degraded", RedFlagSeverity::Medium, "69.5"},
      {49, 49, "Service recommended", RedFlagSeverity::High, "49"},
      {104, 100, "Excellent", std::nullopt, "104"},
      {89.5, 90, "Good", std::nullopt, "89.5"},  // the label reads the percentage before rounding
      {70, 70, "Fair", std::nullopt, "70"},
      {50, 50, "Degraded", RedFlagSeverity::Medium, "50"},
      {0.5, 1, "Service recommended", RedFlagSeverity::High, "0.5"},
      {-3, 0, "Service recommended", RedFlagSeverity::High, "-3"},
  };
  for (const Case& c : cases) {
    // No step is listed: a percentage is enough for a score.
    IntakeSnapshot s = with_steps({});
    s.batteryMaxCapacityPct = c.pct;
    const ConditionAssessment a = Scorer{}(s);
    expect_scored(a, "battery_health", c.score, c.label, c.pct);
    EXPECT_EQ(dim(a, "battery_health").evidenceIds, std::vector<std::string>{"fact-battery-max"});
    ASSERT_EQ(a.findings.size(), 1u);
    EXPECT_EQ(a.findings[0].summary, "Battery max capacity " + c.text + "% of design");
    // An assertion and not an expectation, so that the first flag is read below only when it
    // exists.
    ASSERT_EQ(a.redFlags.size(), c.flag ? 1u : 0u) << c.pct;
    if (c.flag) {
      EXPECT_EQ(a.redFlags[0].id, "rf-battery-degraded");
      EXPECT_EQ(a.redFlags[0].severity, *c.flag);
      EXPECT_EQ(a.redFlags[0].evidenceSummary, "Battery max capacity " + c.text + "%");
    }
  }

  // 69.5% with enough evidence for an index: the battery action, moderate risk.
  IntakeSnapshot s = storage_and_posture(90);
  // Battery joins storage and posture, which brings the weight from 35 to 50.
  s.batteryMaxCapacityPct = 69.5;
  ConditionAssessment a = Scorer{}(s);
  EXPECT_EQ(a.index.overall, 84u);  // (1840 + 1350 + 1050) / 50 = 84.8
  EXPECT_EQ(a.technicalGrade, ConditionGrade::Good);
  EXPECT_EQ(a.index.overallRisk, OverallRisk::Moderate);
  // The grade is Good, which would give the continue action, but the battery flag is asked about
  // first.
  EXPECT_EQ(a.recommendedAction, "Battery replacement recommended before premium resale.");
  // At 49% the flag is high: risk high.
  s.batteryMaxCapacityPct = 49;
  // The index is still (1840 + 1350 + 735) / 50 = 78.5, cut to 78 and graded Good; the risk comes
  // from the flag and not from the score.
  EXPECT_EQ(Scorer{}(s).index.overallRisk, OverallRisk::High);
}

// Goes through the battery exits that give no score: absent, present but unmeasured, known by a
// summary alone, and not run.
TEST(ScoreIntake, BatteryWithoutAPercentage) {
  IntakeSnapshot none = with_steps({"battery"});
  none.batteryPresent = false;
  // At 40% this would raise a high flag, so the empty flag list below proves that the value was
  // not read.
  none.batteryMaxCapacityPct = 40;  // no battery: the percentage is not read
  ConditionAssessment a = Scorer{}(none);
  EXPECT_EQ(dim(a, "battery_health").unavailableReason, "No battery present (desktop / not applicable).");
  EXPECT_EQ(finding_ids(a), std::vector<std::string>{"fact-no-battery"});
  // The finding about the missing battery is recorded but does not serve as evidence for a score.
  EXPECT_TRUE(dim(a, "battery_health").evidenceIds.empty());
  EXPECT_TRUE(a.redFlags.empty());

  IntakeSnapshot unmeasured = with_steps({"battery"});
  // The step succeeded but brought neither percentage nor summary, so the reason is the missing
  // measurement and the finding uses its fallback text.
  unmeasured.batteryPresent = true;
  a = Scorer{}(unmeasured);
  EXPECT_EQ(dim(a, "battery_health").unavailableReason,
            "Battery present but design/max capacity percentage not measurable \u2014 not scored as 0%.");
  ASSERT_EQ(finding_ids(a), std::vector<std::string>{"obs-battery-unmeasured"});
  EXPECT_EQ(a.findings[0].summary, "Battery reading incomplete");
  // A battery summary alone is evidence enough that the step ran.
  IntakeSnapshot summary_only = with_steps({});
  summary_only.batterySummary = "On AC, 80%";
  a = Scorer{}(summary_only);
  ASSERT_EQ(finding_ids(a), std::vector<std::string>{"obs-battery-unmeasured"});
  EXPECT_EQ(a.findings[0].summary, "On AC, 80%");

  IntakeSnapshot not_run = with_steps({});
  // Presence without a step or a summary is not enough: the result is the same reason as for an
  // empty snapshot, with no finding.
  not_run.batteryPresent = true;
  a = Scorer{}(not_run);
  EXPECT_EQ(dim(a, "battery_health").unavailableReason, "Battery step not run or failed.");
  EXPECT_TRUE(a.findings.empty());
}

// Label and flag have separate limits, which the rows test from both sides.
TEST(ScoreIntake, PostureLabelsAndWeakFlag) {
  struct Case {
    std::uint32_t posture;
    std::uint32_t score;
    std::string label;
    bool weak;
  };
  // Pass starts at 85 and Advisory at 60. Below 60 the label is Weak, but the flag comes only
  // below 50, so 59 and 50 are weak in label alone. 150 is capped at 100.
  const Case cases[] = {{85, 85, "Pass", false},   {84, 84, "Advisory", false}, {60, 60, "Advisory", false},
                        {59, 59, "Weak", false},   {50, 50, "Weak", false},     {49, 49, "Weak", true},
                        {150, 100, "Pass", false}, {0, 0, "Weak", true}};
  for (const Case& c : cases) {
    IntakeSnapshot s = with_steps({});
    s.postureScore = c.posture;
    const ConditionAssessment a = Scorer{}(s);
    expect_scored(a, "security_posture", c.score, c.label, c.posture);
    // The summary quotes the posture as given, 150 included, and a dash stands where no verdict
    // was set.
    EXPECT_EQ(a.findings.at(0).summary, "Posture score " + std::to_string(c.posture) + " (\u2014)");
    EXPECT_EQ(flag_ids(a), c.weak ? std::vector<std::string>{"rf-posture-weak"} : std::vector<std::string>{});
    // A high flag makes the risk high even without an index.
    EXPECT_EQ(a.index.overallRisk, c.weak ? OverallRisk::High : OverallRisk::Unknown) << c.posture;
  }
  // Now with an index: (1840 + 735) / 35 = 73.6, cut to 73 and graded Fair, and the high flag
  // still sets the risk.
  const ConditionAssessment weak = Scorer{}(storage_and_posture(49));
  EXPECT_EQ(weak.redFlags.at(0).evidenceSummary, "Security posture score 49");
  EXPECT_EQ(weak.index.overallRisk, OverallRisk::High);
}

// Runs a deep intake with threat hits, then takes the hits, the threat step and the persistence
// items away in turn on the same snapshot, so each part builds on the state left by the one
// before.
TEST(ScoreIntake, DeepIntakeThreatsAndPersistence) {
  // "threats" must stay last in this list, because pop_back below removes it.
  IntakeSnapshot s = with_steps({"identity", "vitals", "storage", "security", "inventory", "peripherals", "threats"});
  s.diskSmartStatuses = {"C:: OK"};
  s.postureScore = 90;
  s.peripheralSummary = "2 displays, 3 USB";
  s.threatHitCount = 2;
  s.persistenceElevatedCount = 3;
  const ConditionAssessment a = Scorer{}(s);
  // The threat finding follows those of the dimensions, and persistence adds none: it shows in the
  // flags alone.
  EXPECT_EQ(finding_ids(a), (std::vector<std::string>{"fact-identity", "fact-vitals", "fact-smart-0",
                                                      "obs-stability-vitals", "fact-peripherals", "fact-posture",
                                                      "fact-inventory", "fail-threats"}));
  EXPECT_EQ(flag_ids(a), (std::vector<std::string>{"rf-threat-hits", "rf-persistence"}));
  EXPECT_EQ(a.redFlags[0].evidenceSummary, "2 threat hit(s)");
  EXPECT_EQ(a.redFlags[1].evidenceSummary, "3 elevated persistence risk item(s)");
  EXPECT_EQ(a.redFlags[1].severity, RedFlagSeverity::Medium);
  EXPECT_EQ(a.redFlags[1].source, "security_persistence_audit");
  EXPECT_EQ(dim(a, "peripheral_function").score, 80u);
  EXPECT_EQ(a.findings[4].summary, "2 displays, 3 USB");
  EXPECT_EQ(dim(a, "software_health").score, 78u);
  EXPECT_EQ(a.findings[6].detail, "Inventory \u2260 clean software state \u2014 medium confidence.");
  // 15 + 20 + 10 + 10 + 15 + 10; battery and thermal are missing.
  EXPECT_EQ(a.index.usedWeight, 80u);
  EXPECT_EQ(a.index.overall, 86u);  // (1320 + 1840 + 850 + 800 + 1350 + 780) / 80 = 86.75
  // The index of 86 would be Good, but threat hits are critical.
  EXPECT_EQ(a.technicalGrade, ConditionGrade::NotSuitable);
  EXPECT_EQ(a.index.overallRisk, OverallRisk::Critical);

  // No hits: a clean finding only when the threat step succeeded.
  s.threatHitCount = 0;
  s.persistenceElevatedCount = 0;
  s.threatSummary = "clean";
  ConditionAssessment clean = Scorer{}(s);
  EXPECT_TRUE(clean.redFlags.empty());
  EXPECT_EQ(clean.findings.back().id, "fact-threats-clean");
  EXPECT_EQ(clean.findings.back().detail, "");
  // The same index of 86 gives its own grade once the critical flag is gone.
  EXPECT_EQ(clean.technicalGrade, ConditionGrade::Good);
  // Without the threat step, zero hits say nothing, so the last finding is again that of the
  // inventory.
  s.steps.pop_back();
  clean = Scorer{}(s);
  EXPECT_EQ(clean.findings.back().id, "fact-inventory");
  // The threat summary, when there is one, is the flag's evidence; persistence
  // alone makes the risk moderate.
  s.threatHitCount = 1;
  // The threat step is no longer listed, yet one hit still raises the flag.
  EXPECT_EQ(Scorer{}(s).redFlags.at(0).evidenceSummary, "clean");
  // Clears the count altogether, since the hit would keep the risk critical and hide the effect of
  // persistence.
  s.threatHitCount.reset();
  s.persistenceElevatedCount = 1;
  EXPECT_EQ(Scorer{}(s).index.overallRisk, OverallRisk::Moderate);
}

// Tests the weight limit from both sides, then the grades at their edges, then the order in which
// actions are chosen.
TEST(ScoreIntake, IndexNeedsThirtyFiveAndGradesByItsFloor) {
  // Hardware and posture: 30 points, no index.
  IntakeSnapshot thirty = with_steps({"identity"});
  // Identity opens hardware for 15, posture adds 15: five points short of the limit.
  thirty.postureScore = 90;
  // Would make the risk Moderate if there were an index.
  thirty.persistenceElevatedCount = 1;
  ConditionAssessment a = Scorer{}(thirty);
  EXPECT_EQ(a.index.usedWeight, 30u);
  EXPECT_FALSE(a.index.overallAvailable);
  EXPECT_EQ(a.index.overallUnavailableReason, "Insufficient evidence for overall index (available weight 30/35 required).");
  EXPECT_EQ(a.index.overallRisk, OverallRisk::Unknown);  // a medium flag without an index

  struct Case {
    std::uint32_t posture;
    std::uint32_t overall;
    ConditionGrade grade;
    std::string_view action;
  };
  constexpr std::string_view kContinue =
      "Technical condition supports continue \u2014 complete cosmetic grade and any advisories.";
  constexpr std::string_view kReview = "Review advisories and dimension evidence before purchase or sale decision.";
  // Storage gives a fixed 1840 here, so the posture alone moves the index. 87 reaches 89.9 and
  // stays Good, as the fraction is cut before grading.
  const Case cases[] = {
      {88, 90, ConditionGrade::Excellent, kContinue},  // 3160 / 35 = 90.3
      {87, 89, ConditionGrade::Good, kContinue},       // 3145 / 35 = 89.9
      {50, 74, ConditionGrade::Fair, kReview},         // 2590 / 35 = 74.0
  };
  for (const Case& c : cases) {
    a = Scorer{}(storage_and_posture(c.posture));
    EXPECT_EQ(a.index.usedWeight, 35u);
    EXPECT_EQ(a.index.overall, c.overall);
    EXPECT_EQ(a.technicalGrade, c.grade) << c.posture;
    EXPECT_EQ(a.recommendedAction, c.action) << c.posture;
    // A posture of 50 is labelled Weak but raises no flag, so the risk is Low in all three rows.
    EXPECT_EQ(a.index.overallRisk, OverallRisk::Low);
  }

  // Below 40: not suitable, and that action wins over the battery's.
  IntakeSnapshot low = storage_and_posture(0);
  // Raises the battery flag, so both actions could apply. The posture of 0 raises a high flag as
  // well, and neither flag is critical, so the grade comes from the index.
  low.batteryMaxCapacityPct = 10;
  a = Scorer{}(low);
  // The cut matters little here: 39.8 and 39 are both under the limit of 40 for Poor.
  EXPECT_EQ(a.index.overall, 39u);  // (1840 + 0 + 150) / 50 = 39.8
  EXPECT_EQ(a.technicalGrade, ConditionGrade::NotSuitable);
  EXPECT_EQ(a.index.overallRisk, OverallRisk::High);
  EXPECT_EQ(a.recommendedAction, "Not suitable for resale/redeploy in current state \u2014 see red flags.");
}

}  // namespace
}  // namespace velk::assurance
