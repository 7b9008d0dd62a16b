#include "commands/maintenance/maintenance_commands.h"

namespace velk::commands {
namespace {

maintenance::MaintenanceStatus maintenance_status() { return maintenance::maintenance_status(); }

Result<maintenance::MaintenanceStatus> maintenance_set_schedule(
    dispatch::Arg<"update", maintenance::MaintenanceScheduleUpdate> update) {
  return maintenance::maintenance_set_schedule(*update);
}

maintenance::MaintenanceRunResult maintenance_run_due(dispatch::OptArg<"trigger", std::string> trigger,
                                                      dispatch::OptArg<"forceAll", bool> force_all) {
  return maintenance::maintenance_run_due_task(trigger.value, force_all.value_or(false));
}

}  // namespace

maintenance::UpdateCheckPref update_check_pref_get() { return maintenance::read_update_check_pref(); }

ActionResult update_check_pref_set(dispatch::Arg<"enabled", bool> enabled) {
  return maintenance::write_update_check_pref(*enabled);
}

void register_maintenance_commands(dispatch::CommandTable& t) {
  using dispatch::Subsystem;
  t.sync("maintenance_status", Subsystem::Maintenance, &maintenance_status);
  t.sync("maintenance_set_schedule", Subsystem::Maintenance, &maintenance_set_schedule);
  t.async("maintenance_run_due", Subsystem::Maintenance, &maintenance_run_due);
  t.sync("update_check_pref_get", Subsystem::Maintenance, &update_check_pref_get);
  t.sync("update_check_pref_set", Subsystem::Maintenance, &update_check_pref_set);
}

}  // namespace velk::commands
