// The maintenance family's preference commands: the update check at start-up.
#pragma once

#include "dispatch/args.h"
#include "dispatch/command_table.h"
#include "maintenance/update_pref/update_pref.h"

namespace velk::commands {

maintenance::UpdateCheckPref update_check_pref_get();
ActionResult update_check_pref_set(dispatch::Arg<"enabled", bool> enabled);

void register_maintenance_commands(dispatch::CommandTable& t);

}  // namespace velk::commands
