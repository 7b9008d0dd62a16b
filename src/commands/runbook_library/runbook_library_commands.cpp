#include "commands/runbook_library/runbook_library_commands.h"

namespace velk::commands {

fleet::LibraryListing runbook_library_list() { return fleet::build_library_listing(); }

fleet::LibraryRunResult runbook_library_run(dispatch::Arg<"runbookId", std::string> runbook_id,
                                            dispatch::OptArg<"consent", bool> consent,
                                            dispatch::OptArg<"confirmationToken", std::string> confirmation_token) {
  return fleet::run_library_runbook(*runbook_id, consent.value.value_or(false), confirmation_token.value);
}

std::vector<fleet::CommandRunbook> runbooks_list() { return fleet::command_runbook_catalogue(); }

ActionResult runbook_run(dispatch::Arg<"id", std::string> id) { return fleet::run_command_runbook(*id); }

}  // namespace velk::commands
