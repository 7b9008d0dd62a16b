// The update-and-patch page's commands.
#pragma once

#include <string>

#include "care/performance/performance.h"
#include "diagnostics/update_posture/update_posture.h"
#include "dispatch/args.h"
#include "dispatch/command_table.h"

namespace velk::commands {

// Returns after the worker has ended. A worker failure is reported inside the result, together
// with the given id, so callers must look at its success flag.
care::UpdateApplyResult update_posture_apply(dispatch::Arg<"itemId", std::string> item_id);

void register_update_posture_commands(dispatch::CommandTable& t);

}  // namespace velk::commands
