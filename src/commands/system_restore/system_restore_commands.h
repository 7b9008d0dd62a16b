// The system-restore page's commands.
#pragma once

#include "diagnostics/system_restore/system_restore.h"
#include "dispatch/command_table.h"

namespace velk::commands {

void register_system_restore_commands(dispatch::CommandTable& t);

}  // namespace velk::commands
