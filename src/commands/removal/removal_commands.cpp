/*
 * Unwraps the arguments of the removal commands and passes them to the quarantine code, which does
 * all the work and whose Result goes back unchanged. The path, id and name checks are made there,
 * not here.
 */
#include "commands/removal/removal_commands.h"

namespace velk::commands::removal {

velk::Result<std::string> removal_undo() { return ::velk::quarantine::removal_undo_run(); }

velk::Result<HoldResult> removal_quarantine(dispatch::Arg<"paths", std::vector<std::string>> paths) {
  return ::velk::quarantine::removal_quarantine_run(*paths);
}

velk::Result<std::string> removal_restore(dispatch::Arg<"id", std::string> id, dispatch::Arg<"name", std::string> name,
                                          dispatch::Arg<"originalPath", std::string> original_path) {
  return ::velk::quarantine::removal_restore_run(*id, *name, *original_path);
}

// Consent and token are handed down as received. The refusal of a call without consent comes from
// removal_purge_run.
velk::Result<std::string> removal_purge(dispatch::Arg<"id", std::string> id, dispatch::Arg<"name", std::string> name,
                                        dispatch::Arg<"consent", bool> consent,
                                        dispatch::Arg<"confirmationToken", std::string> token) {
  return ::velk::quarantine::removal_purge_run(*id, *name, *consent, *token);
}

}  // namespace velk::commands::removal
