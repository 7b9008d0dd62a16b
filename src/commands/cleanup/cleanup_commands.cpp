/*
 * Runs the catalogue scan as a blocking task, moves chosen paths into a quarantine set, and starts
 * an irreversible action only after the permanent-delete gate has accepted both consent and token.
 * A failed scan or a refused gate still gives an ordinary result record.
 */
#include "commands/cleanup/cleanup_commands.h"

#include <utility>

#include "dispatch/runtime.h"
#include "quarantine/sets/sets.h"
#include "velk/removal/confirm.h"

namespace velk::commands::cleanup {

care::CleanupScanResult cleanup_scan() {
  auto done = dispatch::run_blocking([] { return care::cleanup_catalogue_windows(); });
  if (!done) return care::cleanup_scan_failure_result();
  return std::move(*done);
}

ReclaimResult cleanup_reclaim(dispatch::Arg<"paths", std::vector<std::string>> paths) {
  return quarantine::quarantine_batch_move(*paths, "cleanup", "Storage & Cleanup reclaim");
}

ActionResult cleanup_irreversible_run(dispatch::Arg<"actionId", std::string> action_id,
                                      dispatch::Arg<"consent", bool> consent,
                                      dispatch::Arg<"confirmationToken", std::string> confirmation_token) {
  // The action id is part of the subject, so a token issued for
  // "cleanup-irreversible:empty_recycle_bin" does not open the gate for purge_wu_download.
  const std::string subject = "cleanup-irreversible:" + *action_id;
  if (auto gate = removal::require_permanent_delete_consent(subject, *consent, *confirmation_token); !gate) {
    ActionResult refused;
    refused.summary = gate.error();
    refused.command = "cleanup_irreversible_run";
    return refused;
  }
  return care::run_irreversible_action(*action_id);
}

}  // namespace velk::commands::cleanup
