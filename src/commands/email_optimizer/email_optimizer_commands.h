// The Email Client Optimiser page's commands: the scan with its standing
// refusals, and the action on selected targets.
#pragma once

#include "care/cache_tools/cache_tools.h"
#include "dispatch/args.h"
#include "dispatch/command_table.h"

namespace velk::commands::email_optimizer {

care::EmailScanResult email_optimizer_scan();
// Nothing of the request is checked before the worker runs.
care::EmailActionResult email_optimizer_action(dispatch::Arg<"request", care::EmailActionRequest> request);

}  // namespace velk::commands::email_optimizer

namespace velk::commands {
void register_email_optimizer_commands(dispatch::CommandTable& t);
}  // namespace velk::commands
