/*
 * Runs the live sample and the optimisation work as blocking tasks and passes on their results. A
 * task that gives nothing becomes an error, or for optimize_run a record with ok false. The sample
 * gets its realtime count only after its task has succeeded.
 */
#include "commands/monitor/monitor_commands.h"

#include "dispatch/runtime.h"
#include "protection/resident/entry/resident_panel.h"

namespace velk::commands {

void add_realtime_events(diagnostics::LiveSample& sample, const RealtimeStatus& realtime) {
  if (!realtime.running) return;
  std::uint64_t events = realtime.files_scanned;
  // Stops at the top of the range: UINT64_MAX - 1 plus 5 gives UINT64_MAX, where a plain sum would
  // wrap to 3.
  saturating_add(events, realtime.files_skipped);
  sample.realtimeEvents = events;
}

Result<diagnostics::LiveSample> monitor_sample() {
  auto done = dispatch::run_blocking([] { return diagnostics::hardware_health_windows(); });
  if (!done) return err("Live sample worker failed: " + done.error());
  add_realtime_events(*done, realtime_status_now());
  return std::move(*done);
}

Result<std::vector<diagnostics::OptimizeInsight>> optimize_insights() {
  auto done = dispatch::run_blocking([] { return diagnostics::optimize_insights(); });
  if (!done) return err("Optimise insights worker failed: " + done.error());
  return std::move(*done);
}

ActionResult optimize_run(dispatch::Arg<"actionId", std::string> action_id) {
  auto done = dispatch::run_blocking([id = *action_id] { return diagnostics::optimize_run(id); });
  if (!done) return ActionResult{false, "Optimise worker failed: " + done.error(), "", ""};
  return std::move(*done);
}

}  // namespace velk::commands
