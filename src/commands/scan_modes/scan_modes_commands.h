// The scan-mode commands of the pages: the quick scan, the deep and
// extensive jobs, their status and cancel, the schedule and the idle sample.
#pragma once

#include <cstdint>
#include <string>

#include "dispatch/args.h"
#include "dispatch/command_table.h"
#include "scanning/scan_modes/scan_jobs.h"

namespace velk::commands::scan_modes {

using velk::scan_modes::IdleSampleView;
using velk::scan_modes::ScanJobStatus;
using velk::scan_modes::ScanScheduleView;

// The quick scan as one blocking task, awaited.
ScanJobStatus scan_mode_quick();
ScanJobStatus scan_mode_deep_start();
ScanScheduleView scan_mode_schedule_set(dispatch::Arg<"nightlyEnabled", bool> nightly_enabled,
                                        dispatch::Arg<"hour", std::uint8_t> hour,
                                        dispatch::Arg<"minute", std::uint8_t> minute,
                                        dispatch::Arg<"whenIdle", bool> when_idle,
                                        dispatch::Arg<"confirmed", bool> confirmed,
                                        dispatch::Arg<"acknowledgement", std::string> acknowledgement);

}  // namespace velk::commands::scan_modes

namespace velk::commands {
void register_scan_modes_commands(dispatch::CommandTable& t);
}  // namespace velk::commands
