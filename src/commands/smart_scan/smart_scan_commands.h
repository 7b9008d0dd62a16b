// The commands of the Smart Scan page: the one-click scan, whose rows reach
// the pages as "smart-scan-progress" events, and the empty delta.
#pragma once

#include "care/smart_scan/smart_scan.h"
#include "dispatch/args.h"
#include "dispatch/command_table.h"

namespace velk::commands::smart_scan {

// The scan as one blocking task, each row sent to every page as it is made;
// a failed task gives the "Smart Scan failed: " report.
care::SmartScanReport smart_scan_run(dispatch::App app);

}  // namespace velk::commands::smart_scan

namespace velk::commands {
void register_smart_scan_commands(dispatch::CommandTable& t);
}  // namespace velk::commands
