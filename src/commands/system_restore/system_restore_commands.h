// The system-restore page's commands.
#pragma once

#include "diagnostics/system_restore/system_restore.h"
#include "dispatch/command_table.h"

namespace velk::commands {

// A task that fails gives a failure record with the error's description.
diagnostics::SystemRestoreScan system_restore_scan();
// Answers a failed task in the same way, with a record.
diagnostics::SystemRestoreActionResult system_restore_action(
    dispatch::Arg<"request", diagnostics::SystemRestoreActionRequest> request);

void register_system_restore_commands(dispatch::CommandTable& t);

}  // namespace velk::commands
