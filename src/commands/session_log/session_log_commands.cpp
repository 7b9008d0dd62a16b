/*
 * Each command is a thin call on the one shared SessionLog. Reading copies the entries out, while
 * appending and clearing hand the log to append_session_log_entry and clear_session_log and pass
 * their results back.
 */
#include "commands/session_log/session_log_commands.h"

#include <utility>

namespace velk {
namespace commands {

std::vector<SessionLogEntry> session_log_read(dispatch::State<"sessionLog", SessionLog> log) {
  return log->entries();
}

SessionLogEntry session_log_append(dispatch::State<"sessionLog", SessionLog> log,
                                   dispatch::Arg<"module", std::string> module,
                                   dispatch::Arg<"kind", std::string> kind,
                                   dispatch::Arg<"summary", std::string> summary,
                                   dispatch::OptArg<"command", std::string> command,
                                   dispatch::OptArg<"result", std::string> result,
                                   dispatch::OptArg<"undoHint", std::string> undo_hint) {
  // The required arguments are dereferenced, but the last three pass on their optional value, so
  // an absent key can still be told from an empty text.
  return append_session_log_entry(*log, std::move(*module), std::move(*kind), std::move(*summary),
                                  std::move(command.value), std::move(result.value), std::move(undo_hint.value));
}

SessionLogClearResult session_log_clear(dispatch::State<"sessionLog", SessionLog> log) {
  return clear_session_log(*log);
}

}  // namespace commands
}  // namespace velk
