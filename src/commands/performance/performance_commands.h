// The performance and reset commands of system care (subsystem 16).
#pragma once

#include "dispatch/command_table.h"
#include "support/records/results.h"

namespace velk::commands {

// VELK Reset is not available yet: changes nothing, answers ok false.
ActionResult ostel_reset_run();

void register_performance_commands(dispatch::CommandTable& t);

}  // namespace velk::commands
