/*
 * Passes the listing, restore and deletion of engine-vault items to the quarantine layer. Deletion
 * hands consent and the confirmation token down with the id, so whether to delete is decided there
 * and not here.
 */
#include "commands/quarantine/quarantine_restore_commands.h"

namespace velk::commands::quarantine {

velk::Result<std::vector<VaultQuarantineRecord>> av_get_quarantine_items() {
  // Written in full because a plain quarantine:: would name the enclosing
  // velk::commands::quarantine.
  return ::velk::quarantine::list_av_quarantine_items();
}

velk::Result<std::string> av_restore_quarantine_item(dispatch::Arg<"id", std::string> id,
                                                     dispatch::State<"state", SessionLog> state) {
  return ::velk::quarantine::restore_av_quarantine_item(*id, *state);
}

velk::Status av_delete_quarantine_item(dispatch::Arg<"id", std::string> id, dispatch::Arg<"consent", bool> consent,
                                       dispatch::Arg<"confirmationToken", std::string> token,
                                       dispatch::State<"state", SessionLog> state) {
  return ::velk::quarantine::delete_av_quarantine_item(*id, *consent, *token, *state);
}

}  // namespace velk::commands::quarantine
