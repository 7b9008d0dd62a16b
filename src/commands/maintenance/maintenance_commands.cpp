#include "commands/maintenance/maintenance_commands.h"

namespace velk::commands {

maintenance::UpdateCheckPref update_check_pref_get() { return maintenance::read_update_check_pref(); }

ActionResult update_check_pref_set(dispatch::Arg<"enabled", bool> enabled) {
  return maintenance::write_update_check_pref(*enabled);
}

void register_maintenance_commands(dispatch::CommandTable& t) {
  using dispatch::Subsystem;
  t.sync("update_check_pref_get", Subsystem::Maintenance, &update_check_pref_get);
  t.sync("update_check_pref_set", Subsystem::Maintenance, &update_check_pref_set);
}

}  // namespace velk::commands
