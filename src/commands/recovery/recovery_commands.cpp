#include "commands/recovery/recovery_commands.h"

namespace velk::commands {

// The note is read and not used: nothing is created.
ActionResult recovery_create_snapshot(dispatch::Arg<"note", std::string>) {
  return maintenance::recovery_create_snapshot_answer();
}

}  // namespace velk::commands
