// The threat pages' quarantine commands: set paths aside, restore a folder
// or one item of it, purge a folder, list every quarantined item.
#pragma once

#include <string>
#include <vector>

#include "dispatch/args.h"
#include "dispatch/command_table.h"
#include "quarantine/threat_quarantine/threat_operations.h"
#include "support/records/quarantine.h"

namespace velk::commands::threat {

using ::velk::quarantine::ThreatQuarantineRow;

QuarantineActionResult threat_quarantine(dispatch::Arg<"paths", std::vector<std::string>> paths);
QuarantineActionResult threat_restore(dispatch::Arg<"quarantineId", std::string> quarantine_id,
                                      dispatch::OptArg<"restoreConfirmation", std::string> restore_confirmation,
                                      dispatch::OptArg<"quarantinedName", std::string> quarantined_name);
QuarantineActionResult threat_purge(dispatch::Arg<"quarantineId", std::string> quarantine_id,
                                    dispatch::Arg<"consent", bool> consent,
                                    dispatch::Arg<"confirmationToken", std::string> token);
std::vector<ThreatQuarantineRow> threat_list_quarantine();

}  // namespace velk::commands::threat

namespace velk::commands {
void register_threat_quarantine_commands(dispatch::CommandTable& t);
}  // namespace velk::commands
