/*
 * Answers the disk page's actions, with the work itself done on a blocking task. `on_disk_worker`
 * joins that task and lets `disk_worker_outcome` make the `ActionResult`, also when the join
 * brings no result. The snapshot purge alone has a gate, which must pass before its task is
 * started.
 */
#include "commands/disk/disk_commands.h"

#include "dispatch/runtime.h"
#include "velk/removal/confirm.h"

namespace velk::commands {
namespace {

template <class F>
ActionResult on_disk_worker(F&& work) {
  return diagnostics::disk_worker_outcome(dispatch::join_blocking(std::forward<F>(work)));
}

}  
ActionResult disk_verify_volume(dispatch::Arg<"mountPoint", std::string> mount_point) {
  // The mount point is copied into the task, which then does not depend on the argument's
  // lifetime.
  return on_disk_worker([m = *mount_point] { return diagnostics::verify_volume_worker(m); });
}

ActionResult disk_repair_volume(dispatch::Arg<"mountPoint", std::string> mount_point) {
  return on_disk_worker([m = *mount_point] { return diagnostics::repair_volume_worker(m); });
}

ActionResult disk_sfc_scannow() { return on_disk_worker([] { return diagnostics::sfc_scannow_worker(); }); }

ActionResult disk_dism_restore_health() {
  return on_disk_worker([] { return diagnostics::dism_restore_health_worker(); });
}

// The note is a declared argument but has no effect on the answer.
ActionResult disk_create_snapshot(dispatch::Arg<"note", std::string>) {
  return on_disk_worker([] { return diagnostics::create_snapshot_answer(); });
}

ActionResult disk_purge_local_tm_snapshots(dispatch::Arg<"consent", bool> consent,
                                           dispatch::OptArg<"confirmationToken", std::string> token) {
  const Status gate = removal::require_permanent_delete_consent(diagnostics::kTmThinSubject, *consent,
                                                                token ? std::optional(*token) : std::nullopt);
  // A refusal is an ordinary answer with `ok` false: the gate's text is the summary, the detail is
  // empty and the command is named.
  if (!gate) return ActionResult{false, gate.error(), "", "disk_purge_local_tm_snapshots"};
  return on_disk_worker([] { return diagnostics::purge_tm_snapshots_answer(); });
}

}  // namespace velk::commands
