// The disk page's commands: the inventory, the volume scan and repair, the
// system file and component-store repairs, and the two snapshot answers.
#pragma once

#include <string>

#include "diagnostics/disk/disk.h"
#include "dispatch/args.h"
#include "dispatch/command_table.h"

namespace velk::commands {

void register_disk_commands(dispatch::CommandTable& t);

}  // namespace velk::commands
