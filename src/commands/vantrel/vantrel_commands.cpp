#include "commands/vantrel/vantrel_commands.h"

namespace velk::commands {
void register_vantrel_commands(dispatch::CommandTable&) {}
}  // namespace velk::commands
