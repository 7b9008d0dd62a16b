#include "commands/dravik/dravik_commands.h"

#include "protection/resident/services/resident_status_assembly.h"

namespace velk::commands::dravik_family {

dravik::DravikStatus dravik_status() { return system_integrity_status_summary(); }

}  // namespace velk::commands::dravik_family

namespace velk::commands {

void register_dravik_commands(dispatch::CommandTable& t) {
  t.sync("dravik_status", dispatch::Subsystem::SystemIntegrity, &dravik_family::dravik_status);
}

}  // namespace velk::commands
