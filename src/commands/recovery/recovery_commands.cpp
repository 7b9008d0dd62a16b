#include "commands/recovery/recovery_commands.h"

namespace velk::commands {

maintenance::RecoveryOverview recovery_overview() { return maintenance::recovery_overview_read(); }

// The note is read and not used: nothing is created.
ActionResult recovery_create_snapshot(dispatch::Arg<"note", std::string>) {
  return maintenance::recovery_create_snapshot_answer();
}

ActionResult recovery_tm_status() { return maintenance::recovery_tm_status_answer(); }
ActionResult recovery_open_migration_assistant() { return maintenance::open_backup_settings(); }

void register_recovery_commands(dispatch::CommandTable& t) {
  using dispatch::Subsystem;
  t.sync("recovery_overview", Subsystem::Maintenance, &recovery_overview);
  t.sync("recovery_create_snapshot", Subsystem::Maintenance, &recovery_create_snapshot);
  t.sync("recovery_tm_status", Subsystem::Maintenance, &recovery_tm_status);
  t.sync("recovery_open_migration_assistant", Subsystem::Maintenance, &recovery_open_migration_assistant);
}

}  // namespace velk::commands
