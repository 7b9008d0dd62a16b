// The composition root: the product's command table and the managed states of
// the window application. The window application and tools/velk-invoke both
// use exactly these, so that every command answers alike in both.
#pragma once

#include "dispatch/app_handle.h"
#include "dispatch/call.h"
#include "dispatch/command_table.h"

namespace velk::app {

// The product's command table: every command family's rows, built once on
// first use. Nothing else registers commands.
const dispatch::CommandTable& command_table();

// The invoke handler of the window shell, for every call whose name does not
// begin with "plugin:". True when the name is a command: the call has been
// handed over and is answered by its handler. False for any other name: the
// call is not answered and stays with the caller (see shell_deliver).
bool dispatch_command(dispatch::Call&& call);

// What the shell does with a call for the dispatcher: dispatch it, and when
// the name is unknown reject it with "Command " + name + " not found".
void shell_deliver(dispatch::Call call);

// Registers the managed states of the window application (its SessionLog and
// a fresh StartupGate), so that every run answers commands alike.
void install_app_states(dispatch::AppHandle& app);

}  // namespace velk::app
