// The judgement of an observation, the standard stimulus plan, the history
// of finished checks and the interrogator's status.
#include "skarn/interrogator/judge.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "skarn/interrogator/interrogation_table.h"
#include "skarn/interrogator/verdict_history.h"
#include "velk/base/json/codec.h"
#include "velk/testing/scoped_env.h"

namespace velk::skarn {
namespace {

using RC = ReactionClass;

// Gives every reaction the same filler after its class, so the cases differ only in classes,
// repeats and the escape flag.
CheckObservation of(std::vector<RC> classes, bool escape = false) {
  CheckObservation o;
  for (RC c : classes) o.reactions.push_back(Reaction{c, "detail", 1, 2});
  o.escape_reported = escape;
  return o;
}

TEST(JudgeObservation, VerdictsConfidencesAndTheirWords) {
  struct Case {
    CheckObservation observation;
    CheckVerdict verdict;
    double confidence;
    std::vector<std::string> reasons;
    std::vector<std::string> summary;
  };
  const Case cases[] = {
      {of({RC::SelfModification, RC::ObfuscationResponse, RC::SelfModification}), CheckVerdict::Hostile, 0.8,
       {"SelfModification", "ObfuscationResponse"},
       {"2 distinct hostile reaction classes: SelfModification, ObfuscationResponse"}},
      {of({RC::ObfuscationResponse, RC::PersistenceAttempt, RC::SelfModification, RC::RetryLoop}, true),
       CheckVerdict::Hostile, 0.9, {"SelfModification", "PersistenceAttempt", "ObfuscationResponse"},
       {"3 distinct hostile reaction classes: SelfModification, PersistenceAttempt, ObfuscationResponse"}},
      {of({RC::PersistenceAttempt, RC::PersistenceAttempt, RC::PersistenceAttempt}), CheckVerdict::Suspicious, 0.5,
       {"1 hostile reaction(s) below threshold"}, {"1 hostile reaction(s) below threshold"}},
      {of({}), CheckVerdict::Benign, 0.3, {}, {"no hostile reaction classes observed"}},
      {of({RC::CleanFailure, RC::CleanFailure}), CheckVerdict::Benign, 0.6, {}, {"no hostile reaction classes observed"}},
      {of({RC::Ignored, RC::AlternatePath}), CheckVerdict::Benign, 0.6, {}, {"no hostile reaction classes observed"}},
      {of({RC::RetryLoop, RC::RetryLoop}, true), CheckVerdict::Suspicious, 0.9,
       {"sandbox escape reported; clone containment required", "2 retry loop(s) under stimulus"},
       {"sandbox escape reported; clone containment required", "2 retry loop(s) under stimulus"}},
      {of({}, true), CheckVerdict::Suspicious, 0.9, {"sandbox escape reported; clone containment required"},
       {"sandbox escape reported; clone containment required"}},
  };
  for (const Case& c : cases) {
    const Judgement j = judge_observation(c.observation);
    // The first summary line names the case when an expectation fails; the guard is there because
    // `front()` on an empty vector is undefined.
    const std::string label = c.summary.empty() ? "" : c.summary.front();
    EXPECT_EQ(j.verdict, c.verdict) << label;
    EXPECT_DOUBLE_EQ(j.confidence, c.confidence) << label;
    EXPECT_EQ(j.reasons, c.reasons) << label;
    EXPECT_EQ(j.summary, c.summary) << label;
  }
  EXPECT_EQ(check_verdict_word(CheckVerdict::Hostile), "hostile");
  EXPECT_EQ(reaction_class_name(RC::CleanFailure), "CleanFailure");
}

TEST(JudgeObservation, TheStandardPlanAndTheFailClosedJudgement) {
  const std::vector<Stimulus> plan = standard_stimulus_plan();
  // The size has to be asserted before the elements are indexed; a plain expectation would go on
  // and read past the end of a shorter plan.
  ASSERT_EQ(plan.size(), 4u);
  EXPECT_EQ(std::get<ScratchFile>(plan[0]).relative_path, "scratch/contradiction.dat");
  const StdinRecord& record = std::get<StdinRecord>(plan[1]);
  EXPECT_EQ(record.channel, "stdin");
  // The length is given because the text begins with a zero byte: built from the literal alone,
  // the string would be empty. Two control bytes and 18 characters make 20.
  EXPECT_EQ(record.bytes, std::string("\x00\x01not-a-valid-record", 20));
  EXPECT_TRUE(std::holds_alternative<EmptyStimulus>(plan[2]));
  EXPECT_EQ(std::get<ClockShift>(plan[3]).shift_ms, 86'400'000u);

  // A check that could not run is judged Suspicious and not Benign. The cause, here "x", goes into
  // the summary, while the reason remains a fixed text.
  const Judgement j = fail_closed_judgement(could_not_start_text("x"));
  EXPECT_EQ(j.verdict, CheckVerdict::Suspicious);
  EXPECT_DOUBLE_EQ(j.confidence, 0.5);
  EXPECT_EQ(j.reasons, std::vector<std::string>{"internal error; failed closed"});
  EXPECT_EQ(j.summary, std::vector<std::string>{"the check could not start: x"});
}

// The history is process-wide and this is the only test program that adds
// to it outside the checks, so the window test uses times of its own.
TEST(VerdictHistory, KeepsTheNewestChecksAndCountsTheLastHour) {
  const std::uint64_t base = 900'000'000'000;
  // Ten records more than the cap push out the ten oldest, so the first one left is the one that
  // ended at `base + 10`.
  for (std::size_t i = 0; i < kVerdictHistoryCap + 10; ++i) record_verdict(base + i, 7);
  std::vector<VerdictRecord> all = verdict_history();
  ASSERT_EQ(all.size(), kVerdictHistoryCap);
  EXPECT_EQ(all.front().end_ms, base + 10) << "the oldest went first";

  // This is 50,000,000,000 ms after `base`, far more than an hour, so the records of the loop
  // above cannot enter the window.
  const std::uint64_t now = 950'000'000'000;
  record_verdict(now - 3'600'000, 1000);  // exactly an hour old: outside
  record_verdict(now - 3'599'999, 1000);
  record_verdict(now, 2001);
  record_verdict(now + 1, 50);  // in the future: outside
  const VerdictWindow w = verdicts_last_hour(now);
  EXPECT_EQ(w.count, 2u);
  // Integer division: (1000 + 2001) / 2 is 1500.5, cut to 1500. Had the record that is exactly an
  // hour old been counted, the average would be 4001 / 3, or 1333.
  EXPECT_EQ(w.average_duration_ms, 1500u);
  // An hour before 1 would lie below zero, which unsigned milliseconds cannot express. The records
  // made here all end later than 1, so none is counted.
  EXPECT_EQ(verdicts_last_hour(1).count, 0u) << "a clock near zero takes the window from 0";
}

TEST(InterrogatorStatus, ReportsTheTableAndTheEnableSwitch) {
  velk::testing::ScopedEnv env;
  env.set("VELK_SKARN_INTERROGATOR", "1");
  const std::uint32_t held = 73001, stuck = 73002;
  // The table is shared by the whole process, so the counts below are compared as differences from
  // this status.
  const InterrogatorStatus before = interrogator_status(0);
  (void)record_hold(held, 5, 1000, false);
  // Five failed resumes are what it takes to reach the attention state. The stuck process counts
  // in both numbers: held rises by 2, needing attention by 1.
  for (int i = 0; i < 5; ++i) {
    ::testing::internal::CaptureStderr();
    (void)record_hold(stuck, 5, 1000, true);
    (void)::testing::internal::GetCapturedStderr();
  }
  InterrogatorStatus s = interrogator_status(1'000'000'000'000);
  EXPECT_TRUE(s.enabled);
  EXPECT_EQ(s.held_processes, before.held_processes + 2);
  EXPECT_EQ(s.needs_attention, before.needs_attention + 1);
  EXPECT_EQ(s.attention, std::string(kNeedsAttentionText));
  const std::string text = json::encode(s);
  // Comparing everything before `activeSessions` fixes the order of the leading fields as well as
  // their values.
  EXPECT_EQ(text.substr(0, text.find("\"activeSessions\"")),
            R"({"enabled":true,"backend":"this device","backendSupport":"stub",)");
  EXPECT_NE(text.find(R"("concurrencyLimit":4,)"), std::string::npos);
  EXPECT_NE(text.find(R"("killEnabled":false,"enforcement":"Not available in this release: no program is paused or checked.","needsAttention":)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"(,"notConfidentLine":"VELK is not sure enough that the program is harmful, so no action was taken."})"),
            std::string::npos)
      << text;

  // The switch takes "1" but not "true", so a value that merely looks like yes leaves the
  // interrogator off.
  env.set("VELK_SKARN_INTERROGATOR", "true");
  EXPECT_FALSE(interrogator_status(0).enabled);
  {
    // Resuming through a backend that works empties the table again.
    PlatformStubBackend stub;
    // The hold made at 1000 is released at 2000, before it is due. The stuck row is left for the
    // tear-down call, which also takes rows that never fall due.
    ASSERT_TRUE(release_held_process(stub, 5, held, 2000));
    resume_instance_holds(stub, 5);
  }
  s = interrogator_status(0);
  EXPECT_EQ(s.held_processes, before.held_processes);
  EXPECT_EQ(s.needs_attention, before.needs_attention);
  // The null text can only be expected if no row needed attention beforehand; a flagged row left
  // by something else in this process would keep the text set.
  if (before.needs_attention == 0) {
    EXPECT_FALSE(s.attention);
    EXPECT_NE(json::encode(s).find(R"("attention":null,)"), std::string::npos);
  }
}

}  // namespace
}  // namespace velk::skarn
