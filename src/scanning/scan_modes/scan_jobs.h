// The front of the scan-mode runner: starting a deep or extensive job on its
// own thread, the quick scan, cancel, the schedule commands' views, the idle
// sample answer and the scheduler's pass.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "scanning/scan_modes/job_status.h"
#include "scanning/scan_modes/schedule.h"
#include "support/service.h"
#include "velk/base/json/codec.h"

namespace velk::scan_modes {

inline constexpr const char* kScanJobThreadName = "velk-scan-mode";
inline constexpr std::string_view kScheduleSkippedLine =
    "velk scan schedule: scheduled scan skipped because background protection is off";

// Where a job runs: the runner itself and the thread it runs on. Tests put
// a double in place with a ScopedOverride.
class ScanJobHost {
 public:
  virtual ~ScanJobHost() = default;
  virtual ScanJobStatus run(ScanMode mode, bool resume, bool acknowledged) = 0;
  // Starts `body` on a new thread named "velk-scan-mode" (the platform's
  // default stack); false when no thread could be started.
  virtual bool start_thread(std::function<void()> body) = 0;
};
inline ScanJobHost& scan_job_host() { return service<ScanJobHost>(); }

// True when `confirmed` and the acknowledgement is the resource-warning word
// byte for byte.
bool acknowledged(bool confirmed, std::string_view acknowledgement);

// Deep or extensive: the battery refusal (extensive only), the running mark,
// the first "running" status and the job thread. Answers right after the
// start attempt. A thread that cannot be started clears the running mark
// and stores not_started_status with "thread_unavailable".
ScanJobStatus start_scan_job(ScanMode mode, bool resume);

ScanJobStatus scan_mode_extensive_start(bool confirmed, std::string_view acknowledgement, bool resume);

// Runs `work` as a blocking task and waits; nothing when it ended without a
// result.
using BlockingRunner = std::function<std::optional<ScanJobStatus>(std::function<ScanJobStatus()> work)>;
// The quick scan: refused with "already_running" while a job runs, else the
// runner's final status. A task without a result answers the snapshot with
// phase "idle", code "failed" and running false.
ScanJobStatus scan_mode_quick(const BlockingRunner& run_blocking);

// Sets the cancel mark; a running job's snapshot is stored as "stopped".
ScanJobStatus scan_mode_cancel();

struct ScanScheduleView {
  bool nightlyEnabled = false;
  std::uint8_t hour = 2;
  std::uint8_t minute = 0;
  bool whenIdle = false;
  bool resourceWarningAcknowledged = false;
  std::optional<std::string> lastRunYmd;
  std::optional<std::string> checkpointMode;
  std::uint64_t checkpointFiles = 0;
  std::string messageCode;
};

ScanScheduleView scan_schedule_view(const ScheduleFile& file, std::string_view code);
ScanScheduleView scan_mode_schedule_get();

struct ScheduleRequest {
  bool nightlyEnabled = false;
  std::uint8_t hour = 0;
  std::uint8_t minute = 0;
  bool whenIdle = false;
  bool confirmed = false;
  std::string acknowledgement;
};
ScanScheduleView scan_mode_schedule_set(const ScheduleRequest& request);

struct IdleSampleView {
  std::optional<bool> idle;
  std::string source;
  std::string detailCode;
};
IdleSampleView scan_mode_idle_sample();

enum class SchedulePass {
  Waiting,         // not acknowledged, a job runs, or nothing due
  BackgroundOff,   // due, but background protection is off
  Started,         // the extensive job was asked to start
};

// One pass of the scheduler (what it does after each 30-second sleep).
SchedulePass scan_schedule_pass();

// Starts the thread "velk-scan-schedule" running scan_schedule_pass every 30
// seconds, on the first call in a process only.
bool start_scan_schedule_thread();

namespace testing {
// Forgets the date of the last background-off line.
void reset_schedule_skip_line();
}  // namespace testing

}  // namespace velk::scan_modes

template <>
velk::scan_modes::ScanJobHost& velk::default_service<velk::scan_modes::ScanJobHost>();

template <>
struct velk::json::RecordShape<velk::scan_modes::ScanScheduleView> {
  using T = velk::scan_modes::ScanScheduleView;
  static constexpr std::string_view name = "ScanScheduleView";
  static constexpr auto fields = std::tuple{field("nightlyEnabled", &T::nightlyEnabled),
                                            field("hour", &T::hour),
                                            field("minute", &T::minute),
                                            field("whenIdle", &T::whenIdle),
                                            field("resourceWarningAcknowledged", &T::resourceWarningAcknowledged),
                                            nullable_field("lastRunYmd", &T::lastRunYmd),
                                            nullable_field("checkpointMode", &T::checkpointMode),
                                            field("checkpointFiles", &T::checkpointFiles),
                                            field("messageCode", &T::messageCode)};
};

template <>
struct velk::json::RecordShape<velk::scan_modes::IdleSampleView> {
  using T = velk::scan_modes::IdleSampleView;
  static constexpr std::string_view name = "IdleSampleView";
  static constexpr auto fields = std::tuple{nullable_field("idle", &T::idle), field("source", &T::source),
                                            field("detailCode", &T::detailCode)};
};
