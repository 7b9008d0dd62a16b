// A contained check on a controller state: exemptions and refusals, the
// judgement through a scripted backend and through the Windows stub, the
// hold or release of the target, and the outcome actions. The
// interrogation table, the checks in flight and the history are
// process-wide: every test uses process ids of its own.
#include "skarn/interrogator/session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <velk/platform/process_identity.h>

#include "skarn/interrogator/interrogation_table.h"
#include "skarn/interrogator/verdict_history.h"
#include "skarn/noise_host/noise_host.h"
#include "skarn/noise_host/noise_runtime.h"
#include "velk/testing/files.h"
#include "velk/testing/product_folders.h"

namespace velk::skarn {
namespace {

namespace fs = std::filesystem;

// A backend with a chosen observation (or failure) and failing resumes on
// demand; it records what it was asked.
class ScriptedBackend final : public ContainmentBackend {
 public:
  std::string backend_name() const override { return "scripted"; }
  SandboxSupport support_level() const override { return SandboxSupport::Mock; }
  // Pausing succeeds on every call, so a test that needs a failed pause uses `PlatformStubBackend`
  // instead.
  Status suspend_target(std::uint32_t pid) override {
    suspended.push_back(pid);
    return {};
  }
  Status resume_target(std::uint32_t pid) override {
    // Recorded before the failure is decided, so a resume that fails is listed too.
    resumed.push_back(pid);
    if (fail_resume) return err(std::string("still frozen"));
    return {};
  }
  Result<CheckObservation> run_contained_copy(std::uint32_t, const std::vector<Stimulus>& stimuli,
                                              std::uint64_t budget_ms) override {
    // The plan and the budget are stored before the error is considered, so they can be read even
    // after a run that fails.
    seen_stimuli = stimuli;
    seen_budget = budget_ms;
    // A set `run_error` wins over `observation`; reset it before expecting a judgement of the
    // reactions.
    if (run_error) return err(*run_error);
    return observation;
  }
  CheckObservation observation;
  std::optional<std::string> run_error;
  bool fail_resume = false;
  std::vector<std::uint32_t> suspended, resumed;
  std::vector<Stimulus> seen_stimuli;
  std::uint64_t seen_budget = 0;
};

// The backend is shared, so a test that keeps its own pointer can read what was recorded after the
// state has taken it. The instance number marks the holds in the process-wide table, and each test
// uses a different one to keep its holds apart.
SkarnState state_with(std::shared_ptr<ContainmentBackend> backend, std::uint64_t instance) {
  SkarnState s;
  s.sandbox_backend = std::move(backend);
  s.instance_id = instance;
  return s;
}

// The default duration of 1200 ms lies under the 30,000 ms budget; pass a larger one to see it
// cut.
CheckObservation reactions_of(std::vector<ReactionClass> classes, bool escape = false, std::uint64_t ms = 1200) {
  CheckObservation o;
  for (ReactionClass c : classes) o.reactions.push_back(Reaction{c, "", 0, 0});
  o.escape_reported = escape;
  o.duration_ms = ms;
  return o;
}

std::optional<InterrogationEntry> entry_of(std::uint32_t pid) {
  for (const InterrogationEntry& e : snapshot_interrogation_table()) {
    if (e.pid == pid) return e;
  }
  return std::nullopt;
}

TEST(ContainedCheck, ExemptImagesAreRefusedWithoutAReportWhateverTheCaseOfExe) {
  auto backend = std::make_shared<ScriptedBackend>();
  struct Case {
    std::string image;
    std::vector<std::string> exempt;
    bool refused;
  };
  // Both sides are reduced to the same key before comparing: `C:\Apps\Tool.exe` and "TOOL" both
  // become "tool". The whole key must match, so Toolbox, which becomes "toolbox", is not covered
  // by "tool". The fourth case has an empty list, so its refusal comes from the built-in name
  // alone.
  const Case cases[] = {
      {"C:\\Apps\\Tool.exe", {"TOOL"}, true},
      {"Tool.EXE", {"tool"}, true},               // the capital ending counts too
      {"C:\\Apps\\Tool.exe", {"tool.exe"}, true},  // saved from C:\Apps\TOOL.EXE
      {"/opt/velk-daemon", {}, true},             // this product's own program
      {"C:\\Apps\\Toolbox.exe", {"tool"}, false},
  };
  std::uint32_t pid = 72001;
  for (const Case& c : cases) {
    // A new state for each case lets the refusal counter be compared with exactly 1.
    SkarnState s = state_with(backend, 900);
    s.extra_exempt_images = c.exempt;
    ::testing::internal::CaptureStderr();
    const auto report = interrogation_outcome(s, pid++, c.image, 5'000'000);
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_EQ(!report.has_value(), c.refused) << c.image;
    if (c.refused) {
      EXPECT_EQ(s.interrogations_blocked, 1u) << c.image;
      EXPECT_EQ(s.last_error, std::string(kExemptImageText)) << c.image;
    }
  }
  // One backend serves all five cases, so this counts pauses over the whole loop: the four
  // refusals came before any pause.
  EXPECT_EQ(backend->suspended.size(), 1u) << "only the image that is not exempt was paused";
}

TEST(ContainedCheck, TheConcurrencyLimitIsClampedAndRefusesWithTheCount) {
  auto backend = std::make_shared<ScriptedBackend>();
  struct Case {
    std::uint64_t setting;
    std::size_t others;
    bool refused;
  };
  // The cases pin both ends of the clamp. Setting 1 still admits a check beside one other, and
  // setting 0 refuses beside two, so the lowest limit is 2. Setting 10 admits beside three and
  // refuses beside four, so the highest is 4.
  const Case cases[] = {{0, 2, true}, {1, 1, false}, {10, 3, false}, {10, 4, true}};
  std::uint32_t pid = 72100;
  for (const Case& c : cases) {
    std::vector<std::uint32_t> others;
    for (std::size_t i = 0; i < c.others; ++i) {
      others.push_back(pid++);
      // The limit of 100 belongs to this call only; it lets the places fill up whatever setting is
      // under test.
      ASSERT_EQ(admit_check_in_flight(others.back(), 100).outcome, CheckAdmission::Outcome::Admitted);
    }
    SkarnState s = state_with(backend, 901);
    s.max_concurrent_interrogations = c.setting;
    ::testing::internal::CaptureStderr();
    const auto report = interrogation_outcome(s, pid++, "/opt/thing", 5'000'000);
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_EQ(!report.has_value(), c.refused) << c.setting << " with " << c.others;
    if (c.refused) {
      // The text gives the number of checks already running, without the refused one.
      EXPECT_EQ(s.last_error, too_many_checks_text(c.others));
      EXPECT_EQ(s.interrogations_blocked, 1u);
    }
    // The places taken here must be given back, or the next case would start with them still
    // counted.
    for (std::uint32_t o : others) finish_check_in_flight(o);
  }
  EXPECT_EQ(too_many_checks_text(2), "2 programs are already being checked, so this one was not checked");
  // The admitted checks were not finished by the test, so zero also shows that a check gives up
  // its own place when it ends.
  EXPECT_EQ(checks_in_flight_count(), 0u);
}

TEST(ContainedCheck, AProcessAlreadyHeldOrCheckedIsRefused) {
  auto backend = std::make_shared<ScriptedBackend>();
  SkarnState s = state_with(backend, 902);
  (void)record_hold(72200, 999, 5'000'000, false);
  // The hold belongs to instance 999 and the check to 902: a process held by any instance is
  // refused, not only one held by the caller.
  EXPECT_FALSE(interrogation_outcome(s, 72200, "/opt/thing", 5'000'000));
  EXPECT_EQ(s.last_error, std::string(kAlreadyCheckingText));
  ASSERT_EQ(admit_check_in_flight(72201, 4).outcome, CheckAdmission::Outcome::Admitted);
  EXPECT_FALSE(interrogation_outcome(s, 72201, "/opt/thing", 5'000'000));
  finish_check_in_flight(72201);
  EXPECT_EQ(s.interrogations_blocked, 2u);
  // Both refusals come before the pause, so the backend was not asked to suspend anything.
  EXPECT_TRUE(backend->suspended.empty());
}

TEST(ContainedCheck, TheWindowsStubFailsClosedAsSuspicious) {
  SkarnState s = state_with(std::make_shared<PlatformStubBackend>(), 903);
  const std::size_t history_before = verdict_history().size();
  const std::uint64_t now = 6'000'000;
  // Puts a decoy runtime into the shared slot so that the outcome has alert times to stamp. The
  // guard is a temporary and ends with this statement, so the lock is not held while the check
  // runs. The slot is emptied again further down.
  decoy_state_lock().slot().emplace(make_noise_runtime());
  ::testing::internal::CaptureStderr();
  const auto report = interrogation_outcome(s, 72300, "/opt/suspect", now);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(report);
  EXPECT_EQ(report->verdict, CheckVerdict::Suspicious);
  EXPECT_DOUBLE_EQ(report->confidence, 0.5);
  EXPECT_EQ(report->reasons, std::vector<std::string>{"internal error; failed closed"});
  // The stub refuses to pause the target, and that ends the attempt: the cause is the missing
  // pause and not the "stub backend" error that running the copy would give.
  EXPECT_EQ(report->summary, std::vector<std::string>{"the check could not start: original not suspended"});
  // Two notes in the order they arose: the failed pause, then the failed start.
  EXPECT_EQ(report->notes, (std::vector<std::string>{"checking programs is not available in this release",
                                                     "the check could not start: original not suspended"}));
  EXPECT_EQ(report->backend, "platform_stub");
  EXPECT_EQ(report->check_id, "enigma-72300-6000000");
  // The copy did not run, so the whole budget is reported as the duration.
  EXPECT_EQ(report->duration_ms, 30'000u);
  // A Suspicious verdict alone does not hold the target, so no next attempt is set and
  // `suspect_pids` stays empty.
  EXPECT_FALSE(report->held);
  EXPECT_FALSE(report->next_attempt_ms);
  EXPECT_EQ(report->outcome.actions,
            std::vector<std::string>{"suspicious: raised MOSK/Teyo suspicion; keep watching"});
  EXPECT_TRUE(report->outcome.decoys_raised);
  {
    // The guard lives in its own block, so the decoy lock is let go before the remaining
    // expectations call into other shared state.
    NoiseRuntimeGuard guard = decoy_state_lock();
    EXPECT_TRUE(guard->last_behaviour_alert_ms) << "the decoy layer's behaviour alert time was stamped";
    EXPECT_TRUE(guard->last_integrity_alert_ms) << "the decoy layer's integrity alert time was stamped";
    guard.slot().reset();
  }
  // A Suspicious verdict adds 0.05; the Hostile one in the next test brings a new state to 0.2.
  EXPECT_DOUBLE_EQ(s.suspicion, 0.05);
  EXPECT_EQ(s.interrogations_completed, 1u);
  EXPECT_TRUE(s.suspect_pids.empty());
  const std::vector<VerdictRecord> history = verdict_history();
  ASSERT_EQ(history.size(), history_before + 1);
  // The end time is worked out from the start and the reported duration, 6,000,000 + 30,000, since
  // no clock is read.
  EXPECT_EQ(history.back(), (VerdictRecord{now + 30'000, 30'000}));
  EXPECT_FALSE(entry_of(72300));
  EXPECT_EQ(checks_in_flight_count(), 0u);
}

TEST(ContainedCheck, TwoHostileClassesHoldTheTargetAndQuarantineItsImage) {
  auto backend = std::make_shared<ScriptedBackend>();
  backend->observation = reactions_of(
      {ReactionClass::SelfModification, ReactionClass::ObfuscationResponse, ReactionClass::SelfModification});
  SkarnState s = state_with(backend, 904);
  // The image has to be a real file, because the quarantine moves it; the test later checks that
  // it has left this path.
  const fs::path image = velk::testing::product_folder_tree() / "data" / "dropper.exe";
  fs::create_directories(image.parent_path());
  velk::testing::write_file(image, "MZ");
  const std::uint64_t now = 7'000'000;
  ::testing::internal::CaptureStderr();
  const auto report = interrogation_outcome(s, 72400, image.string(), now);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(report);
  EXPECT_EQ(backend->seen_stimuli.size(), 4u);
  EXPECT_EQ(backend->seen_budget, 30'000u);
  EXPECT_EQ(report->verdict, CheckVerdict::Hostile);
  EXPECT_DOUBLE_EQ(report->confidence, 0.8);
  EXPECT_EQ(report->reasons, (std::vector<std::string>{"SelfModification", "ObfuscationResponse"}));
  EXPECT_TRUE(report->held);
  // A plain hold of one minute: 7,000,000 + 60,000 gives 7,060,000. Even a hostile target is held
  // for a limited time.
  EXPECT_EQ(report->next_attempt_ms, now + 60'000);
  EXPECT_TRUE(backend->resumed.empty()) << "a hostile target stays paused";
  ASSERT_TRUE(report->outcome.quarantine_batch);
  EXPECT_TRUE(report->outcome.quarantine_moved);
  EXPECT_EQ(report->outcome.quarantined_image, image.string());
  EXPECT_FALSE(fs::exists(image));
  // The message counts distinct reasons, so the three reactions appear as 2. The batch name
  // differs between runs and is therefore taken from the report.
  EXPECT_NE(err.find("VELK: interrogator quarantine moved image into vault; reasons=2 batch=" +
                     *report->outcome.quarantine_batch + "\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("VELK: interrogator prepared Korvel IV hand-off ticket\n"), std::string::npos) << err;
  ASSERT_TRUE(report->outcome.ticket);
  EXPECT_EQ(report->outcome.ticket->check_id, "enigma-72400-7000000");
  EXPECT_EQ(report->outcome.ticket->reasons, report->reasons);
  EXPECT_FALSE(report->outcome.ticket->acknowledged);
  EXPECT_TRUE(report->outcome.decoys_raised && report->outcome.morphs_raised && report->outcome.quarantine_requested);
  EXPECT_EQ(report->outcome.actions.back(),
            "hostile: original held; quarantine requested; noise/atavism raised; Korvel IV ticket prepared");
  EXPECT_DOUBLE_EQ(s.suspicion, 0.2);
  // The pid is listed here because the target is held.
  EXPECT_EQ(s.suspect_pids, std::vector<std::uint32_t>{72400});
  const auto entry = entry_of(72400);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->state, HoldState::Held);
  EXPECT_EQ(entry->instance_id, 904u);

  // Due a minute later: the next check of the same instance releases it.
  backend->observation = reactions_of({});
  ::testing::internal::CaptureStderr();
  // This check is for another process, and it runs at exactly the due time, which already counts
  // as due.
  EXPECT_TRUE(interrogation_outcome(s, 72401, "/opt/other", now + 60'000));
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(entry_of(72400));
  // The order matters: the overdue hold 72400 is released first, and the new target 72401 follows
  // once its own benign check is over.
  EXPECT_EQ(backend->resumed, (std::vector<std::uint32_t>{72400, 72401}));
}

TEST(ContainedCheck, AFailedQuarantineIsRecordedAndTheVerdictStaysHostile) {
  auto backend = std::make_shared<ScriptedBackend>();
  backend->observation = reactions_of({ReactionClass::PersistenceAttempt, ReactionClass::SelfModification});
  SkarnState s = state_with(backend, 905);
  // The folder exists but the file is never created, so the quarantine finds nothing to move.
  const std::string gone = (velk::testing::product_folder_tree() / "gone.exe").string();
  ::testing::internal::CaptureStderr();
  const auto report = interrogation_outcome(s, 72500, gone, 8'000'000);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->verdict, CheckVerdict::Hostile);
  // The hold does not depend on the quarantine: the target stays paused although its image could
  // not be moved.
  EXPECT_TRUE(report->held);
  EXPECT_EQ(report->outcome.quarantine_error, "image is no longer on disk; quarantine refused");
  EXPECT_FALSE(report->outcome.quarantine_moved);
  // `quarantine_requested` records that the verdict asked for it, `quarantine_moved` that it
  // happened; only the first is set after a refusal.
  EXPECT_TRUE(report->outcome.quarantine_requested);
  EXPECT_NE(std::find(report->outcome.actions.begin(), report->outcome.actions.end(),
                      "quarantine request failed: image is no longer on disk; quarantine refused"),
            report->outcome.actions.end());
  EXPECT_NE(err.find("VELK: interrogator quarantine refused: image is no longer on disk; quarantine refused\n"),
            std::string::npos)
      << err;
}

TEST(ContainedCheck, AnEscapeReportAsksForLevelThreeAndEndsInANoop) {
  auto backend = std::make_shared<ScriptedBackend>();
  // Two retry loops are not hostile classes, so the escape flag alone drives the verdict. The
  // reported 99,000 ms is over the budget on purpose and comes back as 30,000.
  backend->observation = reactions_of({ReactionClass::RetryLoop, ReactionClass::RetryLoop}, true, 99'000);
  SkarnState s = state_with(backend, 906);
  ::testing::internal::CaptureStderr();
  const auto report = interrogation_outcome(s, 72600, "/opt/escaper", 9'000'000);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->verdict, CheckVerdict::Suspicious);
  EXPECT_DOUBLE_EQ(report->confidence, 0.9);
  EXPECT_EQ(report->duration_ms, 30'000u) << "at most the budget";
  // The exact match shows that this is the only line printed. Without a handle to the copy the
  // request ends in a noop, yet it is still recorded as made.
  EXPECT_EQ(err, "VELK: interrogator Level-3 containment: noop: no clone handle; freeze not applicable\n");
  ASSERT_TRUE(report->outcome.level3);
  EXPECT_EQ(report->outcome.level3->reason, "clone reported an escape during the check");
  EXPECT_TRUE(report->outcome.level3_requested);
  EXPECT_EQ(report->outcome.actions, (std::vector<std::string>{"clone containment requested after escape report",
                                                               "suspicious: raised MOSK/Teyo suspicion; keep watching"}));
  // An escape report does not hold the original: the target is resumed like that of any other
  // Suspicious verdict.
  EXPECT_EQ(backend->resumed, std::vector<std::uint32_t>{72600});
  EXPECT_FALSE(report->held);
}

TEST(ContainedCheck, ACopyThatCannotRunOrAResumeThatFailsIsRecorded) {
  auto backend = std::make_shared<ScriptedBackend>();
  // Here the pause succeeds and only the copy fails, so unlike the stub case there is a paused
  // target that must be resumed.
  backend->run_error = "copy refused";
  SkarnState s = state_with(backend, 907);
  auto report = interrogation_outcome(s, 72700, "/opt/a", 10'000'000);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->notes, std::vector<std::string>{"the check could not start: copy refused"});
  EXPECT_EQ(report->summary, std::vector<std::string>{"the check could not start: copy refused"});
  EXPECT_EQ(report->reasons, std::vector<std::string>{"internal error; failed closed"});
  EXPECT_EQ(backend->resumed, std::vector<std::uint32_t>{72700}) << "the paused target is resumed";
  EXPECT_FALSE(report->held);

  // The same state and backend go on to the second check, so suspicion and recorded resumes carry
  // over from the first.
  backend->run_error.reset();
  backend->observation = reactions_of({ReactionClass::CleanFailure});
  backend->fail_resume = true;
  report = interrogation_outcome(s, 72701, "/opt/b", 10'000'000);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->verdict, CheckVerdict::Benign);
  EXPECT_EQ(report->outcome.actions, std::vector<std::string>{"benign: original released; audit only"});
  // The note is a fixed text and does not carry the backend's "still frozen".
  EXPECT_EQ(report->notes, std::vector<std::string>{"checking programs is not available in this release"});
  EXPECT_TRUE(report->held);
  // The failed resume enters the backoff at its first step: 10,000,000 + 1000.
  EXPECT_EQ(report->next_attempt_ms, 10'001'000u);
  // A benign process is listed too when it could not be resumed; 72700 is absent because its
  // resume worked.
  EXPECT_EQ(s.suspect_pids, std::vector<std::uint32_t>{72701});
  EXPECT_EQ(entry_of(72701)->state, HoldState::Retrying);
  EXPECT_DOUBLE_EQ(s.suspicion, 0.05) << "the benign verdict adds nothing";
}

TEST(ContainedCheck, LevelThreeRefusesProtectedProcessesAndIsLinuxOnlyOtherwise) {
  struct Case {
    std::optional<std::uint32_t> pid;
    std::string_view answer;
  };
  // A missing pid is answered first. Pids 0 and 1 and the test's own process are refused as
  // protected, and only an ordinary pid such as 4242 gets as far as the platform answer.
  const Case cases[] = {{std::nullopt, kNoCloneHandle},
                        {1, kFreezeRefused},
                        {0, kFreezeRefused},
                        {platform::process_identity().pid(), kFreezeRefused},
                        {4242, kFreezeLinuxOnly}};
  for (const Case& c : cases) {
    CheckOutcome out;
    ::testing::internal::CaptureStderr();
    // Called directly with a pid, because the check in the escape test has no copy handle to pass
    // and would reach only the first answer.
    request_level3_freeze(out, c.pid, "why");
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(out.level3);
    EXPECT_EQ(out.level3->outcome.text, c.answer);
    EXPECT_EQ(err, "VELK: interrogator Level-3 containment: noop: " + std::string(c.answer) + "\n");
  }
  // The kind picks what is shown: a frozen result prints its id, a failed one its text.
  EXPECT_EQ(display_freeze_outcome({FreezeOutcome::Kind::Frozen, 7, ""}), "frozen freeze_id=7");
  EXPECT_EQ(display_freeze_outcome({FreezeOutcome::Kind::Failed, 0, "x"}), "failed: x");
}

}  // namespace
}  // namespace velk::skarn
