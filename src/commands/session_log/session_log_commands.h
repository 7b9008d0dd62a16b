// The session-log commands: read, append and clear the window application's
// in-memory accountability log.
#pragma once

#include <string>
#include <vector>

#include "dispatch/args.h"
#include "dispatch/command_table.h"
#include "fleet/session_log/session_log.h"

namespace velk::commands {

// Gives a copy taken under the log's lock, in append order, so later appends don't show in it.
std::vector<SessionLogEntry> session_log_read(dispatch::State<"sessionLog", SessionLog> log);

// Returns the entry as stored. A missing summary or a non-text result refuses the call before
// anything is appended.
SessionLogEntry session_log_append(dispatch::State<"sessionLog", SessionLog> log,
                                   dispatch::Arg<"module", std::string> module,
                                   dispatch::Arg<"kind", std::string> kind,
                                   dispatch::Arg<"summary", std::string> summary,
                                   dispatch::OptArg<"command", std::string> command,
                                   dispatch::OptArg<"result", std::string> result,
                                   dispatch::OptArg<"undoHint", std::string> undo_hint);

// Clearing an empty log still succeeds, with a count of 0.
SessionLogClearResult session_log_clear(dispatch::State<"sessionLog", SessionLog> log);

// Registers the commands only; the log must also be managed as state.
void register_session_log_commands(dispatch::CommandTable& t);

}  // namespace velk::commands
