// The diagnostics page's inventory and crash summary: each runs its scripts
// on one blocking task and answers its record, a fixed record when that task
// gives no result.
#pragma once

#include "diagnostics/crash_summary/crash_summary.h"
#include "diagnostics/inventory/inventory.h"
#include "dispatch/command_table.h"

namespace velk::commands {

diagnostics::InventoryReport diagnostics_inventory();
diagnostics::CrashSummary diagnostics_crash_summary();

void register_diagnostics_commands(dispatch::CommandTable& t);

}  // namespace velk::commands
