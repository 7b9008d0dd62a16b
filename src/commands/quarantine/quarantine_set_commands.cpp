#include "commands/quarantine/quarantine_set_commands.h"

#include <utility>

#include "quarantine/sets/sets.h"
#include "velk/removal/confirm.h"
#include "velk/removal/seal.h"

namespace velk::commands::quarantine {

namespace q = velk::quarantine;

namespace {
std::filesystem::path removal_undo_store() { return removal::removal_state_root() / "undo.json"; }
}  // namespace

Result<std::string> issue_purge_confirmation(dispatch::Arg<"subject", std::string> subject) {
  return removal::issue_purge_confirmation(*subject);
}

q::QuarantinePlan quarantine_plan(dispatch::Arg<"paths", std::vector<std::string>> paths,
                                  dispatch::Arg<"reason", std::string> reason) {
  return q::quarantine_plan(*paths, *reason);
}

ReclaimResult quarantine_move(dispatch::Arg<"paths", std::vector<std::string>> paths,
                              dispatch::Arg<"module", std::string> module, dispatch::Arg<"reason", std::string> reason) {
  return q::quarantine_batch_move(*paths, *module, *reason);
}

std::vector<QuarantineBatch> quarantine_list_batches() { return q::quarantine_list_batches(); }

Result<std::string> quarantine_export_metadata() { return q::quarantine_export_metadata(); }

Status quarantine_set_restore_location(dispatch::Arg<"batchId", std::string> batch_id,
                                       dispatch::Arg<"quarantinedName", std::string> quarantined_name,
                                       dispatch::Arg<"destination", std::string> destination) {
  return q::quarantine_set_restore_location(*batch_id, *quarantined_name, *destination);
}

ReclaimResult quarantine_purge(dispatch::Arg<"batchId", std::string> batch_id, dispatch::Arg<"consent", bool> consent,
                               dispatch::Arg<"confirmationToken", std::string> token) {
  return q::purge_quarantine_set(*batch_id, *consent, *token);
}

ReclaimResult quarantine_purge_entry(dispatch::Arg<"batchId", std::string> batch_id,
                                     dispatch::Arg<"quarantinedName", std::string> quarantined_name,
                                     dispatch::Arg<"consent", bool> consent,
                                     dispatch::Arg<"confirmationToken", std::string> token) {
  return q::purge_quarantine_entry(*batch_id, *quarantined_name, *consent, *token);
}

std::vector<::velk::removal::PersistenceRemoval> removal_list_undo() { return ::velk::removal::load_undo_records(removal_undo_store()); }

std::optional<std::string> removal_undo_notice() { return ::velk::removal::damaged_undo_list_notice(removal_undo_store()); }

}  // namespace velk::commands::quarantine
