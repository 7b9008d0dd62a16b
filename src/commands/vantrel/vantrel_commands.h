// Commands of the controlled engine test mode and the engine module status.
// Every answer states that destroying files, stopping processes and acting
// on their own are off; a live stall or restore is reported successful only
// after its postcondition has been checked on disk.
#pragma once

#include <string>

#include "dispatch/args.h"
#include "dispatch/command_table.h"
#include "scanning/controlled/controlled_mode.h"
#include "velk/base/result.h"

namespace velk::commands::vantrel {

// The answers are the controlled mode's records.
using scanning::controlled::ControlledRemediationResult;
using scanning::controlled::ControlledScanResult;
using scanning::controlled::ControlledWatchStatus;
using scanning::controlled::EngineModuleStatus;
using scanning::controlled::PlatformParityProbe;

EngineModuleStatus vantrel_engine_status();
PlatformParityProbe vantrel_platform_parity_probe();

}  // namespace velk::commands::vantrel

namespace velk::commands {
void register_vantrel_commands(dispatch::CommandTable& t);
}  // namespace velk::commands
