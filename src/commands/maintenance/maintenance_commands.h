// The maintenance page's commands: the schedule's status, one schedule
// change and the run of the due checks; and the preference for the update
// check at start-up.
#pragma once

#include "dispatch/args.h"
#include "dispatch/command_table.h"
#include "maintenance/scheduler/scheduler.h"
#include "maintenance/update_pref/update_pref.h"

namespace velk::commands {

maintenance::MaintenanceRunResult maintenance_run_due(dispatch::OptArg<"trigger", std::string> trigger,
                                                      dispatch::OptArg<"forceAll", bool> force_all);

void register_maintenance_commands(dispatch::CommandTable& t);

}  // namespace velk::commands
