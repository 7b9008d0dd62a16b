// The maintenance page's commands: the schedule's status, one schedule
// change, and the run of the due checks.
#pragma once

#include "dispatch/command_table.h"
#include "maintenance/scheduler/scheduler.h"

namespace velk::commands {

void register_maintenance_commands(dispatch::CommandTable& t);

}  // namespace velk::commands
