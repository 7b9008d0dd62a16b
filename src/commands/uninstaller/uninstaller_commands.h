// The Smart Uninstaller commands of the pages: the plan of one application's
// leftovers, their reclaim into a quarantine set, and the scan for program
// folders no installed application claims.
#pragma once

#include <string>
#include <vector>

#include "care/uninstaller/plan.h"
#include "dispatch/args.h"
#include "dispatch/command_table.h"
#include "support/records/results.h"

namespace velk::commands::uninstaller {

// The scan as one blocking task; a failed task gives "Orphan scan failed.".
care::OrphanScan uninstaller_orphans();

}  // namespace velk::commands::uninstaller

namespace velk::commands {
void register_uninstaller_commands(dispatch::CommandTable& t);
}  // namespace velk::commands
