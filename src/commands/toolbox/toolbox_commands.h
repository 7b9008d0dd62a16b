// The Toolbox page: the catalogue, a run by id (on one blocking task), the
// file viewer and the two fixed statements.
#pragma once

#include <string>
#include <vector>

#include "dispatch/args.h"
#include "dispatch/command_table.h"
#include "maintenance/toolbox/toolbox.h"

namespace velk::commands {

std::vector<maintenance::ToolboxTool> toolbox_list();
maintenance::ToolRunResult toolbox_run(dispatch::Arg<"id", std::string> id);
ActionResult toolbox_sysdiagnose();
maintenance::FileView toolbox_view_file(dispatch::Arg<"path", std::string> path);
std::string toolbox_policy_note();

void register_toolbox_commands(dispatch::CommandTable& t);

}  // namespace velk::commands
