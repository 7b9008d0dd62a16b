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

fleet::FleetRemoteStatus fleet_remote_status();
ActionResult fleet_open_sharing_settings();
ActionResult fleet_capture_this_device(dispatch::Arg<"site", std::string> site, dispatch::Arg<"notes", std::string> notes);
fleet::FleetOverview fleet_overview();
ActionResult fleet_remove_device(dispatch::Arg<"id", std::string> id);
ActionResult fleet_import_json(dispatch::Arg<"json", std::string> json);
ActionResult fleet_bulk_export();

fleet::IsolationActionResult fleet_trigger_local_isolate(dispatch::Arg<"confirmed", bool> confirmed);
fleet::IsolationActionResult fleet_trigger_local_unisolate(dispatch::Arg<"confirmed", bool> confirmed);

ActionResult fleet_agent_start();
ActionResult fleet_agent_stop();
fleet::FleetStatus fleet_get_status();

fleet::FleetKillResult fleet_kill_pid(dispatch::Arg<"pid", std::uint32_t> pid, dispatch::Arg<"confirmed", bool> confirmed);
fleet::SnapshotRestoreResult fleet_restore_snapshot(dispatch::OptArg<"snapshotPath", std::string> snapshot_path,
                                                    dispatch::Arg<"confirmed", bool> confirmed);
fleet::PolicyApplyResult fleet_apply_policy_update(dispatch::Arg<"update", fleet::PolicyUpdate> update);

void register_fleet_commands(dispatch::CommandTable& t);

}  // namespace velk::commands
