#include "commands/recovery/recovery_commands.h"

namespace velk::commands {

maintenance::RecoveryOverview recovery_overview() { return maintenance::recovery_overview_read(); }

// The note is read and not used: nothing is created.
ActionResult recovery_create_snapshot(dispatch::Arg<"note", std::string>) {
  return maintenance::recovery_create_snapshot_answer();
}

ActionResult recovery_tm_status() { return maintenance::recovery_tm_status_answer(); }
ActionResult recovery_open_migration_assistant() { return maintenance::open_backup_settings(); }

}  // namespace velk::commands
