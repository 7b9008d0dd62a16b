// The storage-cleanup commands of the pages: the catalogue scan, the reclaim
// into a quarantine set and the three irreversible cleanups behind the
// permanent-delete consent gate.
#pragma once

#include <string>
#include <vector>

#include "care/cleanup/cleanup.h"
#include "dispatch/args.h"
#include "dispatch/command_table.h"
#include "support/records/results.h"

namespace velk::commands::cleanup {

// The catalogue as one blocking task; a failed task gives the
// "Cleanup scan worker failed." record.
care::CleanupScanResult cleanup_scan();
ReclaimResult cleanup_reclaim(dispatch::Arg<"paths", std::vector<std::string>> paths);
ActionResult cleanup_irreversible_run(dispatch::Arg<"actionId", std::string> action_id,
                                      dispatch::Arg<"consent", bool> consent,
                                      dispatch::Arg<"confirmationToken", std::string> confirmation_token);

}  // namespace velk::commands::cleanup

namespace velk::commands {
void register_cleanup_commands(dispatch::CommandTable& t);
}  // namespace velk::commands
