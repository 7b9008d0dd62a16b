// The integrity engine's commands of the pages.
#pragma once

#include "dispatch/command_table.h"
#include "dravik/status.h"

namespace velk::commands::dravik_family {

// The integrity status as the resident shows it.
dravik::DravikStatus dravik_status();

}  // namespace velk::commands::dravik_family

namespace velk::commands {
void register_dravik_commands(dispatch::CommandTable& t);
}  // namespace velk::commands
