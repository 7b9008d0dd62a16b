// The session-log commands: read, append and clear the window application's
// in-memory accountability log.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "commands/session_log/session_log.h"
#include "dispatch/args.h"
#include "dispatch/command_table.h"

namespace velk {

// The answer of session_log_clear: the common action result plus the count.
struct SessionLogClearResult {
  bool ok = true;
  std::string summary;
  std::string detail;
  std::string command;
  std::uint32_t entriesCleared = 0;
};

}  // namespace velk

template <>
struct velk::json::RecordShape<velk::SessionLogClearResult> {
  static constexpr std::string_view name = "SessionLogClearResult";
  static constexpr auto fields = std::tuple{
      field("ok", &SessionLogClearResult::ok), field("summary", &SessionLogClearResult::summary),
      field("detail", &SessionLogClearResult::detail), field("command", &SessionLogClearResult::command),
      field("entriesCleared", &SessionLogClearResult::entriesCleared)};
};

namespace velk::commands {

std::vector<SessionLogEntry> session_log_read(dispatch::State<"sessionLog", SessionLog> log);

SessionLogEntry session_log_append(dispatch::State<"sessionLog", SessionLog> log,
                                   dispatch::Arg<"module", std::string> module,
                                   dispatch::Arg<"kind", std::string> kind,
                                   dispatch::Arg<"summary", std::string> summary,
                                   dispatch::OptArg<"command", std::string> command,
                                   dispatch::OptArg<"result", std::string> result,
                                   dispatch::OptArg<"undoHint", std::string> undo_hint);

SessionLogClearResult session_log_clear(dispatch::State<"sessionLog", SessionLog> log);

void register_session_log_commands(dispatch::CommandTable& t);

}  // namespace velk::commands
