/*
 * Hands a run to the scheduler's task: the trigger goes on as given, and an absent forceAll counts
 * as false.
 */
#include "commands/maintenance/maintenance_commands.h"

namespace velk::commands {

maintenance::MaintenanceRunResult maintenance_run_due(dispatch::OptArg<"trigger", std::string> trigger,
                                                      dispatch::OptArg<"forceAll", bool> force_all) {
  return maintenance::maintenance_run_due_task(trigger.value, force_all.value_or(false));
}

}  // namespace velk::commands
