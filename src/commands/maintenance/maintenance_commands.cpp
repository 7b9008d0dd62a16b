#include "commands/maintenance/maintenance_commands.h"

namespace velk::commands {

maintenance::MaintenanceStatus maintenance_status() { return maintenance::maintenance_status(); }

Result<maintenance::MaintenanceStatus> maintenance_set_schedule(
    dispatch::Arg<"update", maintenance::MaintenanceScheduleUpdate> update) {
  return maintenance::maintenance_set_schedule(*update);
}

maintenance::MaintenanceRunResult maintenance_run_due(dispatch::OptArg<"trigger", std::string> trigger,
                                                      dispatch::OptArg<"forceAll", bool> force_all) {
  return maintenance::maintenance_run_due_task(trigger.value, force_all.value_or(false));
}

maintenance::UpdateCheckPref update_check_pref_get() { return maintenance::read_update_check_pref(); }

ActionResult update_check_pref_set(dispatch::Arg<"enabled", bool> enabled) {
  return maintenance::write_update_check_pref(*enabled);
}

}  // namespace velk::commands
