// The interrogation table's holds, backoff and releases, the tear-down of an
// instance's holds, the checks in flight and the stub backend. The table is
// process-wide: every test uses process ids of its own.
#include "skarn/interrogator/interrogation_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velk::skarn {
namespace {

// A backend whose resumes fail while `fail_resume` is set; records them.
class ScriptedBackend final : public ContainmentBackend {
 public:
  std::string backend_name() const override { return "scripted"; }
  SandboxSupport support_level() const override { return SandboxSupport::Mock; }
  Status suspend_target(std::uint32_t) override { return {}; }
  Status resume_target(std::uint32_t pid) override {
    // The pid is recorded before the failure is decided, so `resumed` lists attempts, including
    // the ones that were turned down.
    resumed.push_back(pid);
    if (fail_resume) return err("still frozen");
    return {};
  }
  Result<CheckObservation> run_contained_copy(std::uint32_t, const std::vector<Stimulus>&, std::uint64_t) override {
    return CheckObservation{};
  }
  bool fail_resume = false;
  std::vector<std::uint32_t> resumed;
};

// Copies the row out of a fresh snapshot, so the result does not follow later changes to the
// table: call it again after each step. An empty result means the process has no row.
std::optional<InterrogationEntry> entry_of(std::uint32_t pid) {
  for (const InterrogationEntry& e : snapshot_interrogation_table()) {
    if (e.pid == pid) return e;
  }
  return std::nullopt;
}

// With the last argument true, `record_hold` counts one more failed resume and returns the
// absolute time of the next try. The wait doubles from one second: 1000, 2000, 4000, 8000. The
// fifth failure ends the retries.
TEST(InterrogationTable, FailedResumesBackOffThenNeedAttentionOnce) {
  const std::uint32_t pid = 71001;
  const std::uint64_t now = 1'000'000;
  std::vector<std::uint64_t> waits;
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 5; ++i) {
    const std::uint64_t next = record_hold(pid, 7, now, true);
    // `kNeverDue` is a marker and not a time, so it is kept as it is; subtracting `now` would turn
    // it into a meaningless wait.
    waits.push_back(next == kNeverDue ? next : next - now);
  }
  const std::string fifth = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(waits, (std::vector<std::uint64_t>{1000, 2000, 4000, 8000, kNeverDue}));
  // The capture spans all five calls, so the exact match also shows that the first four failures
  // print nothing.
  EXPECT_EQ(fifth, "VELK: " + std::string(kNeedsAttentionText) + "\n");
  ::testing::internal::CaptureStderr();
  // A sixth failure still raises the counter, checked below as 6, but the attention line is not
  // printed again.
  EXPECT_EQ(record_hold(pid, 7, now, true), kNeverDue);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  const auto e = entry_of(pid);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->state, HoldState::NeedsAttention);
  EXPECT_EQ(e->resume_failures, 6u);
  EXPECT_EQ(e->started_ms, now);
  ScriptedBackend backend;
  // An explicit release does not wait for the due time: it works on a row whose next attempt is
  // `kNeverDue`, and success removes the row.
  EXPECT_TRUE(release_held_process(backend, 7, pid, now));
  EXPECT_FALSE(interrogation_active(pid));
}

TEST(InterrogationTable, ReleasesBelongToTheInstanceThatHolds) {
  const std::uint32_t pid = 71002;
  // With the last argument false this is a plain hold, due after the fixed `kHoldMs` and not after
  // a backoff step.
  EXPECT_EQ(record_hold(pid, 3, 5000, false), 5000 + kHoldMs);
  EXPECT_TRUE(interrogation_active(pid));
  EXPECT_EQ(entry_of(pid)->state, HoldState::Held);

  ScriptedBackend backend;
  // Instance 4 does not own the hold, so it is refused before the backend is touched; `resumed`
  // stays empty.
  Status other = release_held_process(backend, 4, pid, 6000);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), kAlreadyCheckingText);
  EXPECT_TRUE(backend.resumed.empty());

  backend.fail_resume = true;
  // The owner gets the backend's own error text back, and the failure enters the backoff: first
  // failure at 6000, plus 1000, gives a next attempt at 7000.
  Status failed = release_held_process(backend, 3, pid, 6000);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "still frozen");
  const auto retrying = entry_of(pid);
  ASSERT_TRUE(retrying);
  EXPECT_EQ(retrying->state, HoldState::Retrying);
  EXPECT_EQ(retrying->next_attempt_ms, 7000u);
  // The start time remains that of the first hold, 5000, although the row was rewritten at 6000.
  EXPECT_EQ(retrying->started_ms, 5000u);

  backend.fail_resume = false;
  EXPECT_TRUE(release_held_process(backend, 3, pid, 7000));
  EXPECT_FALSE(interrogation_active(pid));
  // Two entries: the failed try at 6000 and the good one at 7000. The refused call of instance 4
  // left none.
  EXPECT_EQ(backend.resumed, (std::vector<std::uint32_t>{pid, pid}));
  // Nothing held: nothing to do, and the backend is not asked.
  EXPECT_TRUE(release_held_process(backend, 3, pid, 8000));
  EXPECT_EQ(backend.resumed.size(), 2u);
}

TEST(InterrogationTable, TearDownResumesOnlyItsInstanceAndFlagsWhatStaysPaused) {
  // The pids go in out of order (12, 11, 13), so a snapshot in insertion order would fail the
  // sorted check below.
  record_hold(71012, 21, 100, false);
  record_hold(71011, 21, 100, false);
  record_hold(71013, 22, 100, false);
  std::vector<std::uint32_t> ordered;
  for (const InterrogationEntry& e : snapshot_interrogation_table()) ordered.push_back(e.pid);
  EXPECT_TRUE(std::is_sorted(ordered.begin(), ordered.end()));

  ScriptedBackend backend;
  backend.fail_resume = true;
  ::testing::internal::CaptureStderr();
  // At tear-down one failed resume is enough to flag a process: both rows go straight to
  // `kNeverDue` with one printed line each, without the backoff steps.
  resume_instance_holds(backend, 21);
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(backend.resumed, (std::vector<std::uint32_t>{71011, 71012}));
  const std::string line = "VELK: " + std::string(kNeedsAttentionText) + "\n";
  EXPECT_EQ(printed, line + line);
  EXPECT_EQ(entry_of(71011)->next_attempt_ms, kNeverDue);
  EXPECT_EQ(entry_of(71013)->state, HoldState::Held);

  backend.fail_resume = false;
  ::testing::internal::CaptureStderr();
  // A second tear-down tries the flagged rows again, so needing attention does not shut a process
  // out of being resumed.
  resume_instance_holds(backend, 21);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(interrogation_active(71011));
  EXPECT_FALSE(interrogation_active(71012));
  EXPECT_TRUE(interrogation_active(71013));
  resume_instance_holds(backend, 22);
  EXPECT_FALSE(interrogation_active(71013));
}

TEST(ChecksInFlight, AdmitsUpToTheLimitAndOncePerProcess) {
  using Outcome = CheckAdmission::Outcome;
  // Other checks may be in flight in this process, so the limits and counts below are relative to
  // this starting number.
  const std::size_t before = checks_in_flight_count();
  EXPECT_EQ(admit_check_in_flight(71021, before + 2).outcome, Outcome::Admitted);
  // There is still one free place here, so the refusal comes from the repeated pid and not from
  // the limit.
  EXPECT_EQ(admit_check_in_flight(71021, before + 2).outcome, Outcome::AlreadyChecking);
  EXPECT_EQ(admit_check_in_flight(71022, before + 2).outcome, Outcome::Admitted);
  const CheckAdmission full = admit_check_in_flight(71023, before + 2);
  EXPECT_EQ(full.outcome, Outcome::TooMany);
  // The refused check is not added: the count it reports is that of the admitted ones, which is
  // why 71023 needs no finish call below.
  EXPECT_EQ(full.in_flight, before + 2);
  EXPECT_EQ(checks_in_flight_count(), before + 2);
  finish_check_in_flight(71021);
  finish_check_in_flight(71022);
  EXPECT_EQ(checks_in_flight_count(), before);
}

TEST(PlatformStubBackend, ChangesNothingAndSaysSo) {
  PlatformStubBackend stub;
  ContainmentBackend& containment = stub;
  InjectionBackend& injection = stub;
  EXPECT_EQ(containment.backend_name(), "platform_stub");
  EXPECT_EQ(injection.backend_name(), "platform_stub");
  EXPECT_EQ(containment.support_level(), SandboxSupport::Stub);
  Status suspended = containment.suspend_target(4242);
  ASSERT_FALSE(suspended);
  EXPECT_EQ(suspended.error(), "windows interrogation backend is a stub; no session can run");
  // Resuming succeeds although suspending fails. Since nothing was paused, a release through the
  // stub can complete and clear its row.
  EXPECT_TRUE(containment.resume_target(4242));
  auto copy = containment.run_contained_copy(4242, {EmptyStimulus{}}, 30'000);
  ASSERT_FALSE(copy);
  EXPECT_EQ(copy.error(), "stub backend");
  EXPECT_EQ(injection.inject(4242, "x"), "windows injection backend is a stub; no bytes were written");
  EXPECT_TRUE(injection.is_stub());
  EXPECT_EQ(json::encode(SandboxSupport::Stub), "\"stub\"");
}

}  // namespace
}  // namespace velk::skarn
