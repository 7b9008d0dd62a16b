// The browser-data commands of system care: the read-only scan of the
// account's browser profiles and the purge behind a confirmation token.
#pragma once

#include "care/browser_data/browser_data.h"
#include "dispatch/command_table.h"

namespace velk::commands {

void register_browser_data_commands(dispatch::CommandTable& t);

}  // namespace velk::commands
