/*
 * Runs the space map scan as a blocking task, and sends the paths to reclaim to the quarantine
 * move, marked with the space map's module and reason.
 */
#include "commands/space_map/space_map_commands.h"

#include <utility>

#include "dispatch/runtime.h"
#include "quarantine/sets/sets.h"

namespace velk::commands::space_map {

care::SpaceMapReport space_map_scan(dispatch::Arg<"request", care::SpaceMapScanRequest> request) {
  // Moves the request into the closure, so the task owns what it reads.
  auto done = dispatch::run_blocking([r = std::move(*request)] { return care::space_map_scan_windows(r); });
  if (!done) return care::space_map_scan_failure_report(done.error());
  return std::move(*done);
}

ReclaimResult space_map_reclaim(dispatch::Arg<"paths", std::vector<std::string>> paths) {
  return quarantine::quarantine_batch_move(*paths, care::kSpaceMapModule, care::kSpaceMapReclaimReason);
}

}  // namespace velk::commands::space_map
