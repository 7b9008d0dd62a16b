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

void register_fleet_commands(dispatch::CommandTable& t) {
  using dispatch::Subsystem;
  t.sync("fleet_remote_status", Subsystem::Fleet, &fleet_remote_status);
  t.sync("fleet_open_sharing_settings", Subsystem::Fleet, &fleet_open_sharing_settings);
  t.sync("fleet_capture_this_device", Subsystem::Fleet, &fleet_capture_this_device);
  t.sync("fleet_overview", Subsystem::Fleet, &fleet_overview);
  t.sync("fleet_remove_device", Subsystem::Fleet, &fleet_remove_device);
  t.sync("fleet_import_json", Subsystem::Fleet, &fleet_import_json);
  t.sync("fleet_bulk_export", Subsystem::Fleet, &fleet_bulk_export);
  t.sync("fleet_get_status", Subsystem::Fleet, &fleet_get_status);
  t.sync("fleet_trigger_local_isolate", Subsystem::Fleet, &fleet_trigger_local_isolate);
  t.sync("fleet_trigger_local_unisolate", Subsystem::Fleet, &fleet_trigger_local_unisolate);
  t.sync("fleet_agent_start", Subsystem::Fleet, &fleet_agent_start);
  t.sync("fleet_agent_stop", Subsystem::Fleet, &fleet_agent_stop);
  t.sync("fleet_kill_pid", Subsystem::Fleet, &fleet_kill_pid);
  t.sync("fleet_restore_snapshot", Subsystem::Fleet, &fleet_restore_snapshot);
  t.sync("fleet_apply_policy_update", Subsystem::Fleet, &fleet_apply_policy_update);
}

}  // namespace velk::commands
