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

}  // namespace velk::commands::threat

namespace velk::commands {
void register_threat_quarantine_commands(dispatch::CommandTable& t);
}  // namespace velk::commands
