/*
 * Starts, cancels and schedules scan jobs. The running mark is the gate: a start claims it with an
 * atomic exchange, and RunningMarkRelease clears it once the runner is done. A job and its callers
 * share only that mark, the stop mark and the stored status snapshot, so a caller learns of
 * progress by reading the snapshot. The scheduler's pass reads the schedule file and, when a scan
 * is due, goes through the same start_scan_job as a manual extensive start.
 */
#include "scanning/scan_modes/scan_jobs.h"

#include <cstdio>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "protection/resident/resident_bootstrap.h"
#include "scanning/scan_modes/run.h"
#include "scanning/scan_modes/scan_scheduler.h"
#include "support/clock.h"
#include "velk/platform/clock.h"
#include "velk/platform/system_activity.h"
#include "velk/platform/thread_name.h"

namespace velk::scan_modes {
namespace {

class ProductJobHost : public ScanJobHost {
 public:
  ScanJobStatus run(ScanMode mode, bool resume, bool acknowledged) override {
    return run_scan_mode(mode, resume, acknowledged);
  }
  // The thread is detached, so nothing can join it; its end shows only through the running mark
  // and the stored status. When the thread can't be created, `body` never runs, and neither does
  // any cleanup inside it.
  bool start_thread(std::function<void()> body) override {
    try {
      std::thread([body = std::move(body)] {
        platform::name_this_thread(kScanJobThreadName);
        body();
      }).detach();
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }
};

// Clears the running mark when the job's runner is done, also when it threw.
struct RunningMarkRelease {
  ~RunningMarkRelease() { scan_mode_job_running().store(false); }
};

// Changes only a copy of the snapshot, so the running job's stored status keeps its own code.
ScanJobStatus already_running() {
  ScanJobStatus s = scan_mode_status_snapshot();
  s.messageCode = "already_running";
  return s;
}

// The code is the mode's word plus "_running": the word "extensive" gives "extensive_running".
ScanJobStatus running_status(ScanMode mode) {
  ScanJobStatus s = initial_scan_mode_status();
  s.mode = std::string(mode_word(mode));
  s.phase = "running";
  s.messageCode = s.mode + "_running";
  s.running = true;
  return s;
}

// `mu` guards `lastDate`, which lives in memory only, so a restarted process can write the line
// again on the same day.
struct SkipLineMemory {
  std::mutex mu;
  std::string lastDate;
};
SkipLineMemory& skip_line_memory() {
  static SkipLineMemory m;
  return m;
}

// Compares and stores the date under one lock, so two callers can't both write the line for the
// same day. A scan that stays due is seen again on every pass, about twice a minute.
void write_skip_line_once(const std::string& today) {
  SkipLineMemory& m = skip_line_memory();
  std::lock_guard lock(m.mu);
  if (m.lastDate == today) return;
  m.lastDate = today;
  const std::string line = std::string(kScheduleSkippedLine) + " (" + today + ")\n";
  std::fputs(line.c_str(), stderr);
}

}  // namespace

bool acknowledged(bool confirmed, std::string_view acknowledgement) {
  return confirmed && acknowledgement == kResourceWarningCode;
}

ScanJobStatus start_scan_job(ScanMode mode, bool resume) {
  if (mode == ScanMode::Extensive) {
    // An empty reading means the power state is unknown and does not block the start; only a
    // reported 0 does.
    const std::optional<std::uint8_t> ac = platform::system_activity().ac_line_status();
    if (ac && *ac == 0) {
      // This refusal comes before the running mark is claimed, so there is nothing to release on
      // return.
      ScanJobStatus refused = not_started_status(ScanMode::Extensive, "extensive_on_battery");
      scan_mode_status_store(refused);
      return refused;
    }
  }
  // Reads and sets the mark in one step: of two simultaneous starts, one sees false and goes on,
  // the other sees true and is refused.
  if (scan_mode_job_running().exchange(true)) return already_running();
  // Must follow the claim. Cleared earlier, a start that is then refused would wipe out a cancel
  // meant for the job already running.
  scan_mode_stop_requested().store(false);
  // Stored before the thread exists, so it can't overwrite a status that the job itself stores.
  scan_mode_status_store(running_status(mode));

  ScanJobHost& host = scan_job_host();
  // The lambda holds the host by reference, so the host must outlive the detached job. The runner
  // is told `true` for the acknowledgement without a test here; whoever starts the extensive mode
  // must have checked it first.
  const bool started = host.start_thread([&host, mode, resume] {
    // Declared before the run, so its destructor clears the mark after the runner has returned.
    RunningMarkRelease release;
    (void)host.run(mode, resume, true);
  });
  if (!started) {
    // No job exists: nothing would ever clear the mark or the running status.
    scan_mode_status_store(not_started_status(mode, "thread_unavailable"));
    // The release object sits inside the body that never ran, so the mark is cleared by hand,
    // after the failure status is stored.
    scan_mode_job_running().store(false);
  }
  // Reads the snapshot again, because a quick job may already have moved past "running".
  return scan_mode_status_snapshot();
}

// Without a valid acknowledgement the answer is an edited copy of the snapshot; nothing is stored
// and no mark is touched.
ScanJobStatus scan_mode_extensive_start(bool confirmed, std::string_view acknowledgement, bool resume) {
  if (acknowledged(confirmed, acknowledgement)) return start_scan_job(ScanMode::Extensive, resume);
  ScanJobStatus s = scan_mode_status_snapshot();
  s.mode = "extensive";
  s.phase = "confirmation_required";
  s.messageCode = "confirm_required";
  return s;
}

ScanJobStatus scan_mode_quick(const BlockingRunner& run_blocking) {
  if (scan_mode_job_running().exchange(true)) return already_running();
  scan_mode_stop_requested().store(false);
  std::optional<ScanJobStatus> done;
  {
    // The blocking task is awaited: once it is over, with or without a
    // result, no job runs.
    RunningMarkRelease release;
    try {
      // Resume and acknowledgement are both false: a quick scan starts afresh, and the
      // acknowledgement matters only for the extensive mode.
      done = run_blocking([] { return scan_job_host().run(ScanMode::Quick, false, false); });
    } catch (...) {
      // An exception is treated like a task without a result, so both reach the "failed" answer
      // below.
      done.reset();
    }
  }
  if (done) return std::move(*done);
  ScanJobStatus s = scan_mode_status_snapshot();
  s.phase = "idle";
  s.messageCode = "failed";
  s.running = false;
  return s;
}

// `running` stays true in the stored status, because this call only asks for the stop; the running
// mark is released when the runner returns.
ScanJobStatus scan_mode_cancel() {
  scan_mode_stop_requested().store(true);
  ScanJobStatus s = scan_mode_status_snapshot();
  if (s.running) {
    s.phase = "stopped";
    s.messageCode = "stopped";
    scan_mode_status_store(s);
  }
  return s;
}

ScanScheduleView scan_schedule_view(const ScheduleFile& file, std::string_view code) {
  ScanScheduleView v;
  v.nightlyEnabled = file.nightlyEnabled;
  v.hour = file.hour;
  v.minute = file.minute;
  v.whenIdle = file.whenIdle;
  v.resourceWarningAcknowledged = file.resourceWarningAcknowledged;
  v.lastRunYmd = file.lastRunYmd;
  if (file.checkpoint) {
    v.checkpointMode = file.checkpoint->mode;
    v.checkpointFiles = file.checkpoint->filesCompleted;
  }
  v.messageCode = std::string(code);
  return v;
}

ScanScheduleView scan_mode_schedule_get() { return scan_schedule_view(scan_schedule_load(scan_schedule_path()), "idle"); }

// Each refusal answers with the settings still on disk, so the caller can show what is in force.
ScanScheduleView scan_mode_schedule_set(const ScheduleRequest& r) {
  const std::filesystem::path path = scan_schedule_path();
  const ScheduleFile current = scan_schedule_load(path);
  // Both values are unsigned, so only the upper bounds need a test: 23:59 passes, 24:00 fails.
  if (r.hour > 23 || r.minute > 59) return scan_schedule_view(current, "failed");
  // Turning both triggers off needs no confirmation. It also saves the acknowledgement as false,
  // which makes scan_schedule_pass stop at its first test.
  const bool enabled = r.nightlyEnabled || r.whenIdle;
  if (enabled && !acknowledged(r.confirmed, r.acknowledgement)) return scan_schedule_view(current, "schedule_needs_confirm");
  ScheduleFile next;
  next.version = 1;
  next.nightlyEnabled = r.nightlyEnabled;
  next.whenIdle = r.whenIdle;
  next.hour = r.hour;
  next.minute = r.minute;
  next.resourceWarningAcknowledged = enabled;
  // The last run date and the checkpoint are carried over, since the request doesn't hold them and
  // saving would otherwise erase them.
  next.lastRunYmd = current.lastRunYmd;
  next.checkpoint = current.checkpoint;
  if (!scan_schedule_save(path, next)) return scan_schedule_view(current, "failed");
  return scan_schedule_view(next, "schedule_saved");
}

IdleSampleView scan_mode_idle_sample() {
  IdleSample s = idle_sample();
  return {s.idle, std::move(s.source), std::move(s.detailCode)};
}

SchedulePass scan_schedule_pass() {
  const std::filesystem::path path = scan_schedule_path();
  const ScheduleFile file = scan_schedule_load(path);
  if (!file.resourceWarningAcknowledged || scan_mode_job_running().load()) return SchedulePass::Waiting;
  const auto now = platform::clock().wall_now();
  const std::string today = format_time(now, "%Y-%m-%d", TimeZone::Local);
  const std::string hh = format_time(now, "%H", TimeZone::Local);
  const std::string mm = format_time(now, "%M", TimeZone::Local);
  // Equality, not "at or after": with 02:00 set, passes at 02:00:10 and 02:00:40 match and one at
  // 02:01:10 does not. The last run date keeps a night that is already recorded from being due
  // again.
  const bool at_time = std::stoi(hh) == file.hour && std::stoi(mm) == file.minute;
  const bool nightly_due = file.nightlyEnabled && at_time && file.lastRunYmd != today;
  bool due = nightly_due;
  // The idle sample is taken only when the nightly time hasn't already decided. An unknown idle
  // state counts as not idle.
  if (!due && file.whenIdle) {
    const std::optional<bool> idle = idle_sample().idle;
    due = idle.value_or(false);
  }
  if (!due) return SchedulePass::Waiting;
  const ResidentPrefs prefs = load_resident_prefs();
  if (!prefs.disclosure_accepted || !prefs.start_at_login) {
    write_skip_line_once(today);
    return SchedulePass::BackgroundOff;
  }
  // Loaded a second time because the user may have switched the schedule off while the idle state
  // and preferences were being read.
  if (!scan_schedule_load(path).resourceWarningAcknowledged) return SchedulePass::Waiting;
  (void)start_scan_job(ScanMode::Extensive, true);
  // Means the start was asked for; start_scan_job may still have refused it, for example on
  // battery.
  return SchedulePass::Started;
}

bool start_scan_schedule_thread() {
  return start_scan_scheduler([] { (void)scan_schedule_pass(); });
}

namespace testing {
void reset_schedule_skip_line() {
  SkipLineMemory& m = skip_line_memory();
  std::lock_guard lock(m.mu);
  m.lastDate.clear();
}
}  // namespace testing

}  // namespace velk::scan_modes

template <>
velk::scan_modes::ScanJobHost& velk::default_service<velk::scan_modes::ScanJobHost>() {
  static velk::scan_modes::ProductJobHost host;
  return host;
}
