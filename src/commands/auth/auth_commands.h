// The sign-in side of the account-rescue page.
#pragma once

#include "dispatch/command_table.h"
#include "maintenance/signin_recovery/signin_recovery.h"

namespace velk::commands {

void register_auth_commands(dispatch::CommandTable& t);

}  // namespace velk::commands
