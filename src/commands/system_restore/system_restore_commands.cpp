#include "commands/system_restore/system_restore_commands.h"

#include "dispatch/runtime.h"

namespace velk::commands {
namespace {

diagnostics::SystemRestoreScan system_restore_scan() {
  auto done = dispatch::join_blocking([] { return diagnostics::system_restore_scan_record(); });
  if (done) return std::move(*done);
  return diagnostics::system_restore_scan_failed(done.error().describe());
}

diagnostics::SystemRestoreActionResult system_restore_action(
    dispatch::Arg<"request", diagnostics::SystemRestoreActionRequest> request) {
  auto done = dispatch::join_blocking([r = *request] { return diagnostics::system_restore_action_record(r); });
  if (done) return std::move(*done);
  return diagnostics::system_restore_action_failed(done.error().describe());
}

}  // namespace

void register_system_restore_commands(dispatch::CommandTable& t) {
  using dispatch::Subsystem;
  t.async("system_restore_scan", Subsystem::Diagnostics, &system_restore_scan);
  t.async("system_restore_action", Subsystem::Diagnostics, &system_restore_action);
}

}  // namespace velk::commands
