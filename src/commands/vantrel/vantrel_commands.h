// Commands of the controlled engine mode and the engine module status.
#pragma once

#include "dispatch/command_table.h"

namespace velk::commands {
void register_vantrel_commands(dispatch::CommandTable& t);
}  // namespace velk::commands
