/*
 * Runs both system restore calls through join_blocking. A task error is turned into a failure
 * record with its description, so the page gets a record either way.
 */
#include "commands/system_restore/system_restore_commands.h"

#include "dispatch/runtime.h"

namespace velk::commands {

diagnostics::SystemRestoreScan system_restore_scan() {
  auto done = dispatch::join_blocking([] { return diagnostics::system_restore_scan_record(); });
  if (done) return std::move(*done);
  return diagnostics::system_restore_scan_failed(done.error().describe());
}

diagnostics::SystemRestoreActionResult system_restore_action(
    dispatch::Arg<"request", diagnostics::SystemRestoreActionRequest> request) {
  // The request is copied into the closure, so the task keeps its own.
  auto done = dispatch::join_blocking([r = *request] { return diagnostics::system_restore_action_record(r); });
  if (done) return std::move(*done);
  return diagnostics::system_restore_action_failed(done.error().describe());
}

}  // namespace velk::commands
