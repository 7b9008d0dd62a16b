// The commands of the Duplicate Finder & Space Map page: the scan (this
// build's fixed report) and the reclaim into a quarantine set.
#pragma once

#include <string>
#include <vector>

#include "care/space_map/space_map.h"
#include "dispatch/args.h"
#include "dispatch/command_table.h"
#include "support/records/results.h"

namespace velk::commands::space_map {

// The scan as one blocking task; a failed task gives the "Space map worker
// failed: " report.
care::SpaceMapReport space_map_scan(dispatch::Arg<"request", care::SpaceMapScanRequest> request);
ReclaimResult space_map_reclaim(dispatch::Arg<"paths", std::vector<std::string>> paths);

}  // namespace velk::commands::space_map

namespace velk::commands {
void register_space_map_commands(dispatch::CommandTable& t);
}  // namespace velk::commands
