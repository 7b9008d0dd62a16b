/*
 * Carries out a quarantine move and gives two read-only views of the removal undo store. Both
 * views take their path from removal_undo_store, so the list and the damage notice are about the
 * same undo.json.
 */
#include "commands/quarantine/quarantine_set_commands.h"

#include <utility>

namespace velk::commands::quarantine {

namespace q = velk::quarantine;

namespace {
std::filesystem::path removal_undo_store() { return removal::removal_state_root() / "undo.json"; }
}  
ReclaimResult quarantine_move(dispatch::Arg<"paths", std::vector<std::string>> paths,
                              dispatch::Arg<"module", std::string> module, dispatch::Arg<"reason", std::string> reason) {
  return q::quarantine_batch_move(*paths, *module, *reason);
}

std::vector<::velk::removal::PersistenceRemoval> removal_list_undo() { return ::velk::removal::load_undo_records(removal_undo_store()); }

std::optional<std::string> removal_undo_notice() { return ::velk::removal::damaged_undo_list_notice(removal_undo_store()); }

}  // namespace velk::commands::quarantine
