// The helper's read-only status and its refused actions.
#pragma once

#include <optional>
#include <string>

#include "dispatch/args.h"
#include "dispatch/command_table.h"
#include "maintenance/helper/helper.h"

namespace velk::commands {

ActionResult helper_run(dispatch::Arg<"actionId", std::string> action_id, dispatch::OptArg<"arg", std::string> arg);

void register_helper_commands(dispatch::CommandTable& t);

}  // namespace velk::commands
