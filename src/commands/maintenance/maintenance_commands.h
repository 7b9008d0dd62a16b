// The maintenance page's commands: the schedule's status, one schedule
// change and the run of the due checks; and the preference for the update
// check at start-up.
#pragma once

#include "dispatch/args.h"
#include "dispatch/command_table.h"
#include "maintenance/scheduler/scheduler.h"
#include "maintenance/update_pref/update_pref.h"

namespace velk::commands {

maintenance::UpdateCheckPref update_check_pref_get();
ActionResult update_check_pref_set(dispatch::Arg<"enabled", bool> enabled);

void register_maintenance_commands(dispatch::CommandTable& t);

}  // namespace velk::commands
