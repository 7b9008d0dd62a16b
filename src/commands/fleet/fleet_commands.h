// The fleet commands: the device store and remote-access page, host
// isolation, the opt-in agent, the status, and the remote actions.
#pragma once

#include <cstdint>
#include <string>

#include "dispatch/args.h"
#include "dispatch/command_table.h"
#include "fleet/agent/fleet_agent.h"
#include "fleet/remediation/fleet_actions.h"
#include "fleet/remediation/fleet_status.h"
#include "fleet/remediation/host_isolation.h"
#include "fleet/store/fleet_devices.h"

namespace velk::commands {

fleet::FleetStatus fleet_get_status();

fleet::SnapshotRestoreResult fleet_restore_snapshot(dispatch::OptArg<"snapshotPath", std::string> snapshot_path,
                                                    dispatch::Arg<"confirmed", bool> confirmed);
fleet::PolicyApplyResult fleet_apply_policy_update(dispatch::Arg<"update", fleet::PolicyUpdate> update);

void register_fleet_commands(dispatch::CommandTable& t);

}  // namespace velk::commands
