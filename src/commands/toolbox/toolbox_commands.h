// The Toolbox page: the catalogue, a run by id (on one blocking task), the
// file viewer and the two fixed statements.
#pragma once

#include <string>
#include <vector>

#include "dispatch/args.h"
#include "dispatch/command_table.h"
#include "maintenance/toolbox/toolbox.h"

namespace velk::commands {

maintenance::ToolRunResult toolbox_run(dispatch::Arg<"id", std::string> id);
std::string toolbox_policy_note();

void register_toolbox_commands(dispatch::CommandTable& t);

}  // namespace velk::commands
