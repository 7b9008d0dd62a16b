// The removal commands of the pages: undo every disabled autostart entry,
// hold files in the removal engine's quarantine folder, and restore or
// delete one held item. A failure rejects the call with its text.
#pragma once

#include <string>
#include <vector>

#include "dispatch/args.h"
#include "dispatch/command_table.h"
#include "quarantine/removal_hold/removal_hold.h"
#include "velk/base/result.h"

namespace velk::commands::removal {

using ::velk::quarantine::HoldResult;

}  // namespace velk::commands::removal

namespace velk::commands {
void register_removal_commands(dispatch::CommandTable& t);
}  // namespace velk::commands
