// The software manager's commands of system care (subsystem 16).
#pragma once

#include <string>

#include "care/software/actions.h"
#include "care/software/software.h"
#include "care/uninstaller/uninstall.h"
#include "dispatch/command_table.h"
#include "support/records/results.h"

namespace velk::commands {

// Starts the application's own uninstaller only when the page confirmed it.
ActionResult software_uninstall_app(dispatch::Arg<"path", std::string> path,
                                    dispatch::OptArg<"confirmed", bool> confirmed);
// The path is decoded and then not used.
ActionResult software_gatekeeper_allow(dispatch::Arg<"path", std::string> path);

void register_software_commands(dispatch::CommandTable& t);

}  // namespace velk::commands
