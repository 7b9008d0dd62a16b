// The threat check commands of the pages.
#pragma once

#include <string>

#include "dispatch/args.h"
#include "dispatch/command_table.h"
#include "scanning/rules/rules.h"
#include "scanning/threat_scan/threat_scan.h"

namespace velk::commands::threat {

using threat_scan::ProtectionHistory;

// The quick check as one blocking task; a failed task gives the worker
// failure report.
ThreatScanReport threat_quick_scan();
// The deep check of `path` as one blocking task.
ThreatScanReport threat_deep_scan(dispatch::Arg<"path", std::string> path);
// Defender's recorded detections as one blocking task.
ProtectionHistory threat_xprotect_history();
// The status of the rules slot, compiling the rules on first use.
RulesStatus threat_engine_status();

}  // namespace velk::commands::threat

namespace velk::commands {
void register_threat_commands(dispatch::CommandTable& t);
}  // namespace velk::commands
