// The disk page's commands: the inventory, the volume scan and repair, the
// system file and component-store repairs, and the two snapshot answers.
#pragma once

#include <string>

#include "diagnostics/disk/disk.h"
#include "dispatch/args.h"
#include "dispatch/command_table.h"

namespace velk::commands {

ActionResult disk_verify_volume(dispatch::Arg<"mountPoint", std::string> mount_point);
ActionResult disk_repair_volume(dispatch::Arg<"mountPoint", std::string> mount_point);
ActionResult disk_sfc_scannow();
ActionResult disk_dism_restore_health();
ActionResult disk_create_snapshot(dispatch::Arg<"note", std::string>);
ActionResult disk_purge_local_tm_snapshots(dispatch::Arg<"consent", bool> consent,
                                           dispatch::OptArg<"confirmationToken", std::string> token);

void register_disk_commands(dispatch::CommandTable& t);

}  // namespace velk::commands
