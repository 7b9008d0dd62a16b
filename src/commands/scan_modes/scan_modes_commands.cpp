#include "commands/scan_modes/scan_modes_commands.h"

#include <utility>

#include "dispatch/runtime.h"

namespace velk::commands::scan_modes {

namespace sm = velk::scan_modes;

ScanJobStatus scan_mode_quick() {
  return sm::scan_mode_quick([](std::function<ScanJobStatus()> work) -> std::optional<ScanJobStatus> {
    auto done = dispatch::run_blocking(std::move(work));
    if (!done) return std::nullopt;
    return std::move(*done);
  });
}

ScanJobStatus scan_mode_deep_start() { return sm::start_scan_job(sm::ScanMode::Deep, true); }

ScanJobStatus scan_mode_extensive_start(dispatch::Arg<"confirmed", bool> confirmed,
                                        dispatch::Arg<"acknowledgement", std::string> acknowledgement,
                                        dispatch::Arg<"resume", bool> resume) {
  return sm::scan_mode_extensive_start(*confirmed, *acknowledgement, *resume);
}

ScanJobStatus scan_mode_job_status() { return sm::scan_mode_status_snapshot(); }

ScanJobStatus scan_mode_cancel() { return sm::scan_mode_cancel(); }

ScanScheduleView scan_mode_schedule_get() { return sm::scan_mode_schedule_get(); }

ScanScheduleView scan_mode_schedule_set(dispatch::Arg<"nightlyEnabled", bool> nightly_enabled,
                                        dispatch::Arg<"hour", std::uint8_t> hour,
                                        dispatch::Arg<"minute", std::uint8_t> minute,
                                        dispatch::Arg<"whenIdle", bool> when_idle,
                                        dispatch::Arg<"confirmed", bool> confirmed,
                                        dispatch::Arg<"acknowledgement", std::string> acknowledgement) {
  return sm::scan_mode_schedule_set(
      {*nightly_enabled, *hour, *minute, *when_idle, *confirmed, std::move(*acknowledgement)});
}

IdleSampleView scan_mode_idle_sample() { return sm::scan_mode_idle_sample(); }

}  // namespace velk::commands::scan_modes
