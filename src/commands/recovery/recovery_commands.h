// The recovery side of the data-backup page.
#pragma once

#include <string>

#include "dispatch/args.h"
#include "dispatch/command_table.h"
#include "maintenance/signin_recovery/signin_recovery.h"

namespace velk::commands {

ActionResult recovery_create_snapshot(dispatch::Arg<"note", std::string> note);

void register_recovery_commands(dispatch::CommandTable& t);

}  // namespace velk::commands
