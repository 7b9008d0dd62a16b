// The Developer Environment Cleaner page's commands: the scan and the clear,
// a permanent delete behind a one-time "dev-clean-irreversible" token.
#pragma once

#include "care/cache_tools/cache_tools.h"
#include "dispatch/args.h"
#include "dispatch/command_table.h"

namespace velk::commands::dev_cleaner {

care::DevScanResult dev_cleaner_scan();
// Only a confirmed, irreversible clear checks (and uses up) its token, before
// the worker runs; a refused one never reaches the blocking pool.
care::DevClearResult dev_cleaner_clear(dispatch::Arg<"request", care::DevClearRequest> request);

}  // namespace velk::commands::dev_cleaner

namespace velk::commands {
void register_dev_cleaner_commands(dispatch::CommandTable& t);
}  // namespace velk::commands
