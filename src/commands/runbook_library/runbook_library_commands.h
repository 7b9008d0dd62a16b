// The runbook commands: the signed library's Windows overlay and its runs,
// and the command runbooks' catalogue and runs.
#pragma once

#include <string>
#include <vector>

#include "dispatch/args.h"
#include "dispatch/command_table.h"
#include "fleet/runbooks/command_runbooks.h"
#include "fleet/runbooks/library.h"

namespace velk::commands {

fleet::LibraryListing runbook_library_list();

fleet::LibraryRunResult runbook_library_run(dispatch::Arg<"runbookId", std::string> runbook_id,
                                            dispatch::OptArg<"consent", bool> consent,
                                            dispatch::OptArg<"confirmationToken", std::string> confirmation_token);

void register_runbook_library_commands(dispatch::CommandTable& t);

}  // namespace velk::commands
