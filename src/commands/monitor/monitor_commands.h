// The live monitor and the optimisation page (subsystem 17).
#pragma once

#include <string>
#include <vector>

#include "diagnostics/hardware_health/hardware_health.h"
#include "diagnostics/optimize/optimize.h"
#include "dispatch/command_table.h"
#include "protection/status/protection_status.h"
#include "support/records/results.h"
#include "velk/base/result.h"

namespace velk::commands {

// The realtime watcher's handled events (checked plus skipped files) into the
// sample while the watcher runs; left out when it does not.
void add_realtime_events(diagnostics::LiveSample& sample, const RealtimeStatus& realtime);
// Fails with "Live sample worker failed: " when the sampler's task gives
// nothing; no partial sample is answered.
Result<diagnostics::LiveSample> monitor_sample();
Result<std::vector<diagnostics::OptimizeInsight>> optimize_insights();
ActionResult optimize_run(dispatch::Arg<"actionId", std::string> action_id);

void register_monitor_commands(dispatch::CommandTable& t);

}  // namespace velk::commands
