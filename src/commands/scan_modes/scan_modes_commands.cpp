/*
 * Hands three page commands to the functions of velk::scan_modes. The quick scan passes in a
 * runner that does the given work as one blocking task, the deep scan starts a job and returns its
 * status, and the schedule command unwraps its named arguments into plain values.
 */
#include "commands/scan_modes/scan_modes_commands.h"

#include <utility>

#include "dispatch/runtime.h"

namespace velk::commands::scan_modes {

namespace sm = velk::scan_modes;

ScanJobStatus scan_mode_quick() {
  return sm::scan_mode_quick([](std::function<ScanJobStatus()> work) -> std::optional<ScanJobStatus> {
    auto done = dispatch::run_blocking(std::move(work));
    // The error text of a failed task is dropped here; scan_mode_quick sees just an empty
    // optional.
    if (!done) return std::nullopt;
    return std::move(*done);
  });
}

ScanJobStatus scan_mode_deep_start() { return sm::start_scan_job(sm::ScanMode::Deep, true); }

ScanScheduleView scan_mode_schedule_set(dispatch::Arg<"nightlyEnabled", bool> nightly_enabled,
                                        dispatch::Arg<"hour", std::uint8_t> hour,
                                        dispatch::Arg<"minute", std::uint8_t> minute,
                                        dispatch::Arg<"whenIdle", bool> when_idle,
                                        dispatch::Arg<"confirmed", bool> confirmed,
                                        dispatch::Arg<"acknowledgement", std::string> acknowledgement) {
  return sm::scan_mode_schedule_set(
      {*nightly_enabled, *hour, *minute, *when_idle, *confirmed, std::move(*acknowledgement)});
}

}  // namespace velk::commands::scan_modes
