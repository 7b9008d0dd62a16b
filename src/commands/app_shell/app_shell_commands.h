// Commands of the window application itself (subsystem 1).
#pragma once

#include "dispatch/args.h"
#include "dispatch/command_table.h"
#include "dispatch/startup_gate.h"
#include "velk/base/result.h"

namespace velk::commands {

// The main page reports its view mounted; claims the start-up reveal.
void main_ready(dispatch::App app, dispatch::State<"gate", dispatch::StartupGate> gate);

// The splash page has finished: closes the splash window and reveals "main"
// when its page is ready and nothing has revealed it yet. Fails with the
// close error's text.
Status splash_complete(dispatch::App app, dispatch::State<"gate", dispatch::StartupGate> gate);

void register_app_shell_commands(dispatch::CommandTable& t);

}  // namespace velk::commands
