/*
 * Hands the status, snapshot and policy requests on to the fleet functions together with
 * fleet_remediation_state(), so a policy patch shows in the next status. A missing snapshot path
 * is passed on as an empty optional, not refused here.
 */
#include "commands/fleet/fleet_commands.h"

namespace velk::commands {

fleet::FleetStatus fleet_get_status() { return fleet::fleet_get_status(fleet::fleet_remediation_state()); }

fleet::SnapshotRestoreResult fleet_restore_snapshot(dispatch::OptArg<"snapshotPath", std::string> snapshot_path,
                                                    dispatch::Arg<"confirmed", bool> confirmed) {
  return fleet::fleet_restore_snapshot(fleet::fleet_remediation_state(), snapshot_path.value, *confirmed);
}

fleet::PolicyApplyResult fleet_apply_policy_update(dispatch::Arg<"update", fleet::PolicyUpdate> update) {
  return fleet::apply_policy_update(fleet::fleet_remediation_state(), *update);
}

}  // namespace velk::commands
