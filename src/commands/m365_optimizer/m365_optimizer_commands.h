// The Microsoft 365 Optimizer page's commands: the cache scan and the clear,
// a confirmed clear behind a one-time "m365-clear" token.
#pragma once

#include "care/cache_tools/cache_tools.h"
#include "dispatch/args.h"
#include "dispatch/command_table.h"

namespace velk::commands::m365_optimizer {

care::M365ScanResult m365_scan();
// A confirmed clear uses up its token before the worker runs; a refused one
// never reaches the blocking pool.
care::M365ClearResult m365_clear(dispatch::Arg<"request", care::M365ClearRequest> request);

}  // namespace velk::commands::m365_optimizer

namespace velk::commands {
void register_m365_optimizer_commands(dispatch::CommandTable& t);
}  // namespace velk::commands
