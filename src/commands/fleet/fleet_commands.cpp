#include "commands/fleet/fleet_commands.h"

namespace velk::commands {

fleet::FleetRemoteStatus fleet_remote_status() { return fleet::fleet_remote_status(); }

ActionResult fleet_open_sharing_settings() { return fleet::fleet_open_sharing_settings(); }

ActionResult fleet_capture_this_device(dispatch::Arg<"site", std::string> site, dispatch::Arg<"notes", std::string> notes) {
  return fleet::fleet_capture_this_device(*site, *notes);
}

fleet::FleetOverview fleet_overview() { return fleet::fleet_overview(); }

ActionResult fleet_remove_device(dispatch::Arg<"id", std::string> id) { return fleet::fleet_remove_device(*id); }

ActionResult fleet_import_json(dispatch::Arg<"json", std::string> json) { return fleet::fleet_import_json(*json); }

ActionResult fleet_bulk_export() { return fleet::fleet_bulk_export(); }

fleet::IsolationActionResult fleet_trigger_local_isolate(dispatch::Arg<"confirmed", bool> confirmed) {
  return fleet::fleet_trigger_local_isolate(*confirmed);
}

fleet::IsolationActionResult fleet_trigger_local_unisolate(dispatch::Arg<"confirmed", bool> confirmed) {
  return fleet::fleet_trigger_local_unisolate(*confirmed);
}

ActionResult fleet_agent_start() { return fleet::fleet_agent_start_answer(); }

ActionResult fleet_agent_stop() { return fleet::fleet_agent_stop_answer(); }

fleet::FleetStatus fleet_get_status() { return fleet::fleet_get_status(fleet::fleet_remediation_state()); }

fleet::FleetKillResult fleet_kill_pid(dispatch::Arg<"pid", std::uint32_t> pid, dispatch::Arg<"confirmed", bool> confirmed) {
  return fleet::fleet_kill_pid(*pid, *confirmed);
}

fleet::SnapshotRestoreResult fleet_restore_snapshot(dispatch::OptArg<"snapshotPath", std::string> snapshot_path,
                                                    dispatch::Arg<"confirmed", bool> confirmed) {
  return fleet::fleet_restore_snapshot(fleet::fleet_remediation_state(), snapshot_path.value, *confirmed);
}

fleet::PolicyApplyResult fleet_apply_policy_update(dispatch::Arg<"update", fleet::PolicyUpdate> update) {
  return fleet::apply_policy_update(fleet::fleet_remediation_state(), *update);
}

}  // namespace velk::commands
