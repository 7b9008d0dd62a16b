/*
 * Unwraps the dispatched arguments and hands them to the quarantine functions, whose results go
 * back unchanged. Nothing is checked or decided at this level.
 */
#include "commands/threat/threat_quarantine_commands.h"

namespace velk::commands::threat {

QuarantineActionResult threat_quarantine(dispatch::Arg<"paths", std::vector<std::string>> paths) {
  return ::velk::quarantine::threat_quarantine_run(*paths);
}

QuarantineActionResult threat_restore(dispatch::Arg<"quarantineId", std::string> quarantine_id,
                                      dispatch::OptArg<"restoreConfirmation", std::string> restore_confirmation,
                                      dispatch::OptArg<"quarantinedName", std::string> quarantined_name) {
  // The optional arguments go on as their `value` members, so what an omitted confirmation or name
  // means is left to threat_restore_run.
  return ::velk::quarantine::threat_restore_run(*quarantine_id, restore_confirmation.value, quarantined_name.value);
}

QuarantineActionResult threat_purge(dispatch::Arg<"quarantineId", std::string> quarantine_id,
                                    dispatch::Arg<"consent", bool> consent,
                                    dispatch::Arg<"confirmationToken", std::string> token) {
  // A false consent is passed on too, not stopped here; threat_purge_run receives consent and
  // token together and gives the answer.
  return ::velk::quarantine::threat_purge_run(*quarantine_id, *consent, *token);
}

std::vector<ThreatQuarantineRow> threat_list_quarantine() { return ::velk::quarantine::threat_list_quarantine_run(); }

}  // namespace velk::commands::threat
