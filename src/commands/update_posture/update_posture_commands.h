// The update-and-patch page's commands.
#pragma once

#include "diagnostics/update_posture/update_posture.h"
#include "dispatch/command_table.h"

namespace velk::commands {

void register_update_posture_commands(dispatch::CommandTable& t);

}  // namespace velk::commands
