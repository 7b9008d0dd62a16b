#include "commands/security/security_commands.h"

#include "commands/security/persistence.h"

namespace velk::commands {

// One line per group of commands.
void register_security_commands(dispatch::CommandTable& t) {
  security::register_posture_commands(t);
  security::register_persistence_commands(t);
  security::register_security_centre_commands(t);
  security::register_config_profile_commands(t);
}

}  // namespace velk::commands
