/*
 * Connects the signed library's listing and run commands to the fleet code, which builds both
 * answers.
 */
#include "commands/runbook_library/runbook_library_commands.h"

namespace velk::commands {

fleet::LibraryListing runbook_library_list() { return fleet::build_library_listing(); }

fleet::LibraryRunResult runbook_library_run(dispatch::Arg<"runbookId", std::string> runbook_id,
                                            dispatch::OptArg<"consent", bool> consent,
                                            dispatch::OptArg<"confirmationToken", std::string> confirmation_token) {
  // Missing consent counts as false. The token stays optional, so an absent one remains distinct
  // from an empty one.
  return fleet::run_library_runbook(*runbook_id, consent.value.value_or(false), confirmation_token.value);
}

}  // namespace velk::commands
