/*
 * Runs a tool by its id as one blocking task and waits for it, turning a failed task into a tool
 * result for that id. The policy note is a copy of a fixed text.
 */
#include "commands/toolbox/toolbox_commands.h"

#include "dispatch/runtime.h"

namespace velk::commands {

maintenance::ToolRunResult toolbox_run(dispatch::Arg<"id", std::string> id) {
  // The id is copied, not moved, because the failure branch reads it again.
  auto done = dispatch::run_blocking([i = *id] { return maintenance::toolbox_run_tool(i); });
  return done ? std::move(*done) : maintenance::failed_tool_run(*id, done.error());
}

std::string toolbox_policy_note() { return std::string(maintenance::toolbox_policy_text()); }

}  // namespace velk::commands
