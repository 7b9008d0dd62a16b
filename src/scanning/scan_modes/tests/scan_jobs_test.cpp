/*
 * Checks how scan jobs are started, refused, cancelled and scheduled, with a fake host in place of
 * the real scan. A start passes its checks, sets the shared running mark and hands the work to the
 * host, which records the call and holds it until the test lets go. Status, running mark and stop
 * flag are process-wide, so the fixture resets them before a test and ends leftover jobs after it.
 * The schedule tests add a fake clock and call a single pass by hand, so no timer is involved.
 */
#include "scanning/scan_modes/scan_jobs.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "protection/resident/resident_bootstrap.h"
#include "support/clock.h"
#include "velk/base/scoped_override.h"
#include "velk/testing/scoped_env.h"
#include "velk/testing/temp_dir.h"
#include "fake_clock.h"
#include "fake_system_activity.h"

namespace velk::scan_modes {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::testing::FakeClock;
using platform::testing::FakeSystemActivity;

// Runs jobs on real threads (or refuses to start them); a job waits until the
// test releases it, and answers a final status of its own.
class FakeJobHost : public ScanJobHost {
 public:
  // Records the call before it waits, so a test can see that the job has begun while its status
  // still reads as running. The final status is stored while the lock is held and only after the
  // release.
  ScanJobStatus run(ScanMode mode, bool resume, bool ack) override {
    std::unique_lock lock(mu);
    calls.emplace_back(mode, resume, ack);
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
    ScanJobStatus s;
    s.mode = std::string(mode_word(mode));
    s.phase = "finished";
    s.messageCode = s.mode + "_finished";
    s.filesScanned = 7;
    scan_mode_status_store(s);
    return s;
  }
  // Returning false stands for a system that can't create a thread; the body is then dropped
  // without being run.
  bool start_thread(std::function<void()> body) override {
    if (!threads_available) return false;
    threads.emplace_back(std::move(body));
    return true;
  }
  // Gives up after ten seconds without an error of its own; a missing call then shows up in the
  // test's check of calls.
  void wait_for_calls(std::size_t n) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 10s, [&] { return calls.size() >= n; });
  }
  // Lets waiting jobs finish and joins their threads. The lock must be gone before the join,
  // because a job needs it to leave its wait. Calling it again is harmless since the list is
  // emptied, but released stays true, so later jobs run straight through until a test sets it
  // back.
  void release() {
    {
      std::lock_guard lock(mu);
      released = true;
    }
    cv.notify_all();
    for (auto& t : threads) t.join();
    threads.clear();
  }
  // A std::thread destroyed while still joinable ends the program, so the threads are joined
  // before the members go.
  ~FakeJobHost() override { release(); }

  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  bool threads_available = true;
  // Mode, resume and acknowledgement, in the order of the arguments of run.
  std::vector<std::tuple<ScanMode, bool, bool>> calls;
  std::vector<std::thread> threads;
};

class ScanJobs : public ::testing::Test {
 protected:
  ScanJobs() {
    env.set("LOCALAPPDATA", (tmp.path() / "local").string());
    env.set("VELK_RESIDENT_RUNTIME", (tmp.path() / "resident").string());
    env.unset("VELK_RESIDENT_PREFS");
    velk::scan_modes::testing::reset_schedule_migration();
    velk::scan_modes::testing::reset_schedule_skip_line();
    scan_mode_status_store(initial_scan_mode_status());
    scan_mode_job_running().store(false);
    scan_mode_stop_requested().store(false);
  }
  // The job threads have to end first: this body runs before the members are destroyed, so the
  // host and the overrides still exist while the jobs finish.
  ~ScanJobs() override {
    host.release();
    scan_mode_job_running().store(false);
  }

  velk::testing::TempDir tmp;
  velk::testing::ScopedEnv env;
  FakeSystemActivity activity;
  ScopedOverride<platform::SystemActivity> activity_override{activity};
  FakeJobHost host;
  ScopedOverride<ScanJobHost> host_override{host};
};

TEST_F(ScanJobs, OnBatteryTheExtensiveStartIsRefusedAndStoredButDeepStarts) {
  // A value of 0 means battery power. It holds back the extensive mode only, as the deep start
  // further down shows.
  activity.acLine = 0;
  const ScanJobStatus refused = scan_mode_extensive_start(true, kResourceWarningCode, false);
  EXPECT_EQ(refused.mode, "extensive");
  EXPECT_EQ(refused.phase, "not_started");
  EXPECT_EQ(refused.messageCode, "extensive_on_battery");
  EXPECT_FALSE(refused.running);
  EXPECT_EQ(scan_job_status_json(scan_mode_status_snapshot()), scan_job_status_json(refused));
  EXPECT_FALSE(scan_mode_job_running().load());

  const ScanJobStatus deep = start_scan_job(ScanMode::Deep, true);
  EXPECT_EQ(deep.phase, "running");
  EXPECT_EQ(deep.messageCode, "deep_running");
  EXPECT_TRUE(deep.running);
  host.wait_for_calls(1);
  // Joins the job thread, so the calls, the cleared mark and the final status can be read below
  // without a race.
  host.release();
  ASSERT_EQ(host.calls.size(), 1u);
  EXPECT_EQ(host.calls[0], std::make_tuple(ScanMode::Deep, true, true));
  EXPECT_FALSE(scan_mode_job_running().load());
  EXPECT_EQ(scan_mode_status_snapshot().messageCode, "deep_finished");
}

TEST_F(ScanJobs, MainsUnknownOrAFailedPowerCallLetTheExtensiveJobStart) {
  // Only a definite 0 refuses the start. 1 is mains, 255 is unknown and the empty value is a
  // failed call; all three let the job begin.
  for (std::optional<std::uint8_t> ac : {std::optional<std::uint8_t>(1), std::optional<std::uint8_t>(255),
                                         std::optional<std::uint8_t>()}) {
    activity.acLine = ac;
    // The release at the end of the previous round left this true. Setting it without the lock is
    // fine here because no job thread is alive between rounds.
    host.released = false;
    const ScanJobStatus s = scan_mode_extensive_start(true, kResourceWarningCode, false);
    EXPECT_EQ(s.messageCode, "extensive_running");
    host.release();
  }
  EXPECT_EQ(host.calls.size(), 3u);
}

TEST_F(ScanJobs, TheAcknowledgementMustMatchByteForByte) {
  const std::string lower = "tnrjstzew_mbuevcvo_rkfdqfb";
  // Three near misses: another word with a yes, the right word without the yes, and the right word
  // with a trailing space.
  for (auto [confirmed, word] : {std::pair{true, lower}, std::pair{false, std::string(kResourceWarningCode)},
                                 std::pair{true, std::string(kResourceWarningCode) + " "}}) {
    const ScanJobStatus s = scan_mode_extensive_start(confirmed, word, false);
    EXPECT_EQ(s.mode, "extensive");
    EXPECT_EQ(s.phase, "confirmation_required");
    EXPECT_EQ(s.messageCode, "confirm_required");
  }
  EXPECT_EQ(scan_mode_status_snapshot().messageCode, "idle");  // never stored
  EXPECT_TRUE(host.calls.empty());
}

TEST_F(ScanJobs, ASecondStartWhileAJobRunsIsRefusedAndLeavesItsStatus) {
  scan_mode_stop_requested().store(true);  // an earlier cancel does not stop the next job
  ASSERT_EQ(start_scan_job(ScanMode::Deep, true).messageCode, "deep_running");
  EXPECT_FALSE(scan_mode_stop_requested().load());
  // Once the call is recorded the job sits in its wait, so the snapshot taken next can't change
  // until the release.
  host.wait_for_calls(1);
  const std::string running = scan_job_status_json(scan_mode_status_snapshot());
  const ScanJobStatus again = scan_mode_extensive_start(true, kResourceWarningCode, true);
  EXPECT_EQ(again.messageCode, "already_running");
  // The refusal names the mode of the job that is running, not the extensive mode that was asked
  // for.
  EXPECT_EQ(again.mode, "deep");
  EXPECT_EQ(start_scan_job(ScanMode::Deep, true).messageCode, "already_running");
  EXPECT_EQ(scan_mode_quick([](auto work) { return std::optional(work()); }).messageCode, "already_running");
  EXPECT_EQ(scan_job_status_json(scan_mode_status_snapshot()), running);
  host.release();
  EXPECT_EQ(host.calls.size(), 1u);
}

// The running mark must be taken back when the thread can't be created; otherwise later starts
// would be answered with already_running. The second start proves that the way is free again.
TEST_F(ScanJobs, AJobThreadThatCannotStartLeavesNoRunningMark) {
  host.threads_available = false;
  const ScanJobStatus s = start_scan_job(ScanMode::Extensive, false);
  EXPECT_EQ(s.mode, "extensive");
  EXPECT_EQ(s.phase, "not_started");
  EXPECT_EQ(s.messageCode, "thread_unavailable");
  EXPECT_FALSE(s.running);
  EXPECT_FALSE(scan_mode_job_running().load());
  host.threads_available = true;
  EXPECT_EQ(start_scan_job(ScanMode::Deep, false).messageCode, "deep_running");
}

TEST_F(ScanJobs, CancelStoresStoppedOnlyWhileAJobRuns) {
  ScanJobStatus idle = scan_mode_cancel();
  EXPECT_EQ(idle.phase, "idle");
  // The flag is raised even with no job running. That does not harm the next job, because a start
  // clears it.
  EXPECT_TRUE(scan_mode_stop_requested().load());
  EXPECT_EQ(scan_mode_status_snapshot().phase, "idle");

  ASSERT_EQ(start_scan_job(ScanMode::Deep, false).phase, "running");
  const ScanJobStatus stopped = scan_mode_cancel();
  EXPECT_EQ(stopped.phase, "stopped");
  EXPECT_EQ(stopped.messageCode, "stopped");
  // Cancelling only asks the job to stop. Its thread is still inside run, so running stays true
  // although the phase already says stopped.
  EXPECT_TRUE(stopped.running);
  EXPECT_EQ(scan_mode_status_snapshot().phase, "stopped");
  EXPECT_TRUE(scan_mode_stop_requested().load());
}

TEST_F(ScanJobs, QuickScanRunsOnTheBlockingTaskAndClearsTheMark) {
  // Quick work runs on the calling thread in this test, so an unreleased host would make it wait
  // forever.
  host.released = true;
  const ScanJobStatus done = scan_mode_quick([](auto work) { return std::optional(work()); });
  EXPECT_EQ(done.messageCode, "quick_finished");
  EXPECT_EQ(host.calls.at(0), std::make_tuple(ScanMode::Quick, false, false));
  EXPECT_FALSE(scan_mode_job_running().load());

  // An empty result stands for a task that was lost, and the throw below for one that failed.
  // Neither calls the work, so the mark has to be cleared outside it.
  const ScanJobStatus lost = scan_mode_quick([](auto) { return std::optional<ScanJobStatus>(); });
  EXPECT_EQ(lost.phase, "idle");
  EXPECT_EQ(lost.messageCode, "failed");
  EXPECT_FALSE(lost.running);
  EXPECT_FALSE(scan_mode_job_running().load());
  const ScanJobStatus thrown = scan_mode_quick([](auto) -> std::optional<ScanJobStatus> { throw 1; });
  EXPECT_EQ(thrown.messageCode, "failed");
  EXPECT_FALSE(scan_mode_job_running().load());
}

TEST_F(ScanJobs, ScheduleSetChecksRangesThenTheAcknowledgement) {
  ScheduleFile stored;
  stored.lastRunYmd = "2026-12-01";
  stored.checkpoint = Checkpoint{"extensive", 40, 1, {}};
  ASSERT_TRUE(scan_schedule_save(scan_schedule_path(), stored).ok());
  const std::string ack(kResourceWarningCode);

  // Hour 24 and minute 60 are each one past the end of their range. The first fails even with a
  // valid acknowledgement, the second even with both schedules switched off.
  EXPECT_EQ(scan_mode_schedule_set({true, 24, 0, false, true, ack}).messageCode, "failed");
  EXPECT_EQ(scan_mode_schedule_set({false, 2, 60, false, false, ""}).messageCode, "failed");
  const ScanScheduleView needs = scan_mode_schedule_set({false, 3, 0, true, true, "nope"});
  EXPECT_EQ(needs.messageCode, "schedule_needs_confirm");
  // A refusal answers with the stored values, here the default hour 2 and not the requested 3.
  EXPECT_EQ(needs.hour, 2);  // the current schedule
  // None of the three refused calls may have touched the file.
  EXPECT_EQ(scan_schedule_load(scan_schedule_path()), stored);

  // Saving new times keeps the last run day and the checkpoint, as the encoded view shows.
  const ScanScheduleView on = scan_mode_schedule_set({true, 1, 30, false, true, ack});
  EXPECT_EQ(on.messageCode, "schedule_saved");
  EXPECT_TRUE(on.resourceWarningAcknowledged);
  EXPECT_EQ(json::encode(on),
            R"({"nightlyEnabled":true,"hour":1,"minute":30,"whenIdle":false,"resourceWarningAcknowledged":true,)"
            R"("lastRunYmd":"2026-12-01","checkpointMode":"extensive","checkpointFiles":40,"messageCode":"schedule_saved"})");

  // Switching both schedules off needs no acknowledgement word and withdraws the stored one, so
  // switching on again needs it anew.
  const ScanScheduleView off = scan_mode_schedule_set({false, 4, 0, false, false, ""});
  EXPECT_EQ(off.messageCode, "schedule_saved");
  EXPECT_FALSE(off.resourceWarningAcknowledged);
  const ScheduleFile saved = scan_schedule_load(scan_schedule_path());
  EXPECT_FALSE(saved.resourceWarningAcknowledged);
  EXPECT_EQ(saved.hour, 4);
  EXPECT_EQ(saved.checkpoint, stored.checkpoint);
  EXPECT_EQ(scan_mode_schedule_get().messageCode, "idle");
}

TEST_F(ScanJobs, DefaultScheduleViewAndIdleSample) {
  // No schedule file exists yet, so this pins the defaults, the field order and the use of null
  // for missing values.
  EXPECT_EQ(json::encode(scan_mode_schedule_get()),
            R"({"nightlyEnabled":false,"hour":2,"minute":0,"whenIdle":false,"resourceWarningAcknowledged":false,)"
            R"("lastRunYmd":null,"checkpointMode":null,"checkpointFiles":0,"messageCode":"idle"})");
  // An unknown idle state is sent as null, so a caller can tell it from false.
  EXPECT_EQ(json::encode(scan_mode_idle_sample()),
            R"({"idle":null,"source":"unavailable","detailCode":"last_input_unavailable"})");
  activity.set_idle(true);
  EXPECT_EQ(json::encode(scan_mode_idle_sample()),
            R"({"idle":true,"source":"last_input","detailCode":"get_last_input_info"})");
}

class SchedulePassTest : public ScanJobs {
 protected:
  SchedulePassTest() {
    // 2026-12-17 02:00:10 local time, one hour east of UTC.
    clock.set(std::chrono::sys_days(std::chrono::year(2026) / 12 / 17) + 1h + 10s);
    clock.set_utc_offset_seconds(3600);
    // The second value is the background protection switch; the last test of this group turns it
    // off.
    EXPECT_TRUE(write_resident_prefs({true, true, true}).ok());
    host.released = true;
  }
  // Hour and minute are left at their defaults, 2 and 0, which is the minute the fake clock shows.
  // Changing either side alone would keep the nightly tests from starting.
  void schedule(bool nightly, bool idle, std::optional<std::string> last_run) {
    ScheduleFile f;
    f.nightlyEnabled = nightly;
    f.whenIdle = idle;
    f.resourceWarningAcknowledged = true;
    f.lastRunYmd = std::move(last_run);
    ASSERT_TRUE(scan_schedule_save(scan_schedule_path(), f).ok());
  }
  FakeClock clock;
  ScopedOverride<platform::Clock> clock_override{clock};
};

TEST_F(SchedulePassTest, NightlyRunStartsOnceADayAtItsMinute) {
  // The last run carries today's date, so the nightly job waits although the minute is right.
  schedule(true, false, "2026-12-17");
  EXPECT_EQ(scan_schedule_pass(), SchedulePass::Waiting);
  EXPECT_TRUE(host.calls.empty());

  schedule(true, false, "2026-12-16");
  EXPECT_EQ(scan_schedule_pass(), SchedulePass::Started);
  host.wait_for_calls(1);
  host.release();
  ASSERT_EQ(host.calls.size(), 1u);
  // A scheduled start resumes an interrupted scan and passes the stored acknowledgement on.
  EXPECT_EQ(host.calls[0], std::make_tuple(ScanMode::Extensive, true, true));

  clock.advance(1min);  // 02:01: no longer its minute
  EXPECT_EQ(scan_schedule_pass(), SchedulePass::Waiting);
  // With no last run on record only the clock can hold the job back, which shows that a missed
  // minute is not made up for later.
  schedule(true, false, std::nullopt);
  EXPECT_EQ(scan_schedule_pass(), SchedulePass::Waiting);
}

TEST_F(SchedulePassTest, NothingStartsUnacknowledgedOrWhileAJobRuns) {
  // The acknowledgement is left at its default, so the nightly switch alone is not enough at
  // 02:00.
  ScheduleFile f;
  f.nightlyEnabled = true;
  ASSERT_TRUE(scan_schedule_save(scan_schedule_path(), f).ok());
  EXPECT_EQ(scan_schedule_pass(), SchedulePass::Waiting);
  schedule(true, false, std::nullopt);
  // Set by hand to look like a running job; no thread is behind it.
  scan_mode_job_running().store(true);
  EXPECT_EQ(scan_schedule_pass(), SchedulePass::Waiting);
  scan_mode_job_running().store(false);
  EXPECT_TRUE(host.calls.empty());
}

TEST_F(SchedulePassTest, WhenIdleStartsOnEveryIdlePassEvenAfterTodaysRun) {
  schedule(false, true, "2026-12-17");
  // An unknown idle state counts as not idle. Only a definite true starts the job, and today's
  // date as the last run does not prevent it.
  EXPECT_EQ(scan_schedule_pass(), SchedulePass::Waiting);  // idle unknown
  activity.set_idle(false);
  EXPECT_EQ(scan_schedule_pass(), SchedulePass::Waiting);
  activity.set_idle(true);
  EXPECT_EQ(scan_schedule_pass(), SchedulePass::Started);
  host.release();
  EXPECT_EQ(host.calls.size(), 1u);
}

TEST_F(SchedulePassTest, BackgroundProtectionOffSkipsWithOneLineADay) {
  ASSERT_TRUE(write_resident_prefs({true, false, true}).ok());
  schedule(true, false, "2026-12-16");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(scan_schedule_pass(), SchedulePass::BackgroundOff);
  // The second pass is skipped in the same way but prints nothing more, so the captured text holds
  // exactly one line. The fixture resets the memory of that line, or an earlier test could have
  // used it up.
  EXPECT_EQ(scan_schedule_pass(), SchedulePass::BackgroundOff);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "velk scan schedule: scheduled scan skipped because background protection is off (2026-12-17)\n");
  EXPECT_TRUE(host.calls.empty());
}

}  // namespace
}  // namespace velk::scan_modes
