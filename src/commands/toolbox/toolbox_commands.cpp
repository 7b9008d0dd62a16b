#include "commands/toolbox/toolbox_commands.h"

#include "dispatch/runtime.h"

namespace velk::commands {

std::vector<maintenance::ToolboxTool> toolbox_list() { return maintenance::toolbox_catalogue(); }

maintenance::ToolRunResult toolbox_run(dispatch::Arg<"id", std::string> id) {
  auto done = dispatch::run_blocking([i = *id] { return maintenance::toolbox_run_tool(i); });
  return done ? std::move(*done) : maintenance::failed_tool_run(*id, done.error());
}

ActionResult toolbox_sysdiagnose() { return maintenance::toolbox_sysdiagnose_answer(); }

maintenance::FileView toolbox_view_file(dispatch::Arg<"path", std::string> path) {
  return maintenance::view_file(*path);
}

std::string toolbox_policy_note() { return std::string(maintenance::toolbox_policy_text()); }

void register_toolbox_commands(dispatch::CommandTable& t) {
  using dispatch::Subsystem;
  t.sync("toolbox_list", Subsystem::Maintenance, &toolbox_list);
  t.async("toolbox_run", Subsystem::Maintenance, &toolbox_run);
  t.sync("toolbox_sysdiagnose", Subsystem::Maintenance, &toolbox_sysdiagnose);
  t.sync("toolbox_view_file", Subsystem::Maintenance, &toolbox_view_file);
  t.sync("toolbox_policy_note", Subsystem::Maintenance, &toolbox_policy_note);
}

}  // namespace velk::commands
