// The performance and reset commands of system care (subsystem 16).
#pragma once

#include <cstdint>
#include <string>

#include "care/performance/performance.h"
#include "dispatch/command_table.h"
#include "support/records/results.h"

namespace velk::commands {

// The one way the fixed statements of this family become answers.
ActionResult answer_action_result(const care::FixedAnswer& statement);

// The id is decoded and then not used: no process is opened or signalled.
ActionResult performance_kill_process(dispatch::Arg<"pid", std::uint32_t> pid);
ActionResult performance_reindex_spotlight();
care::ResetStatus ostel_reset_status();
ActionResult ostel_reset_preview();
// VELK Reset is not available yet: changes nothing, answers ok false.
ActionResult ostel_reset_run();

void register_performance_commands(dispatch::CommandTable& t);

}  // namespace velk::commands
