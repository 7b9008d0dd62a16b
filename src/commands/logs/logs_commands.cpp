/*
 * Runs the search and the crash walk as blocking tasks and turns a failed task into a record of
 * the same type, built from the error.
 */
#include "commands/logs/logs_commands.h"

#include "dispatch/runtime.h"

namespace velk::commands {

diagnostics::EventLogSearchResult logs_search(dispatch::Arg<"query", std::string> query,
                                              dispatch::Arg<"hours", std::uint32_t> hours) {
  // Copies are captured, so *query is still there for the failure record.
  auto done = dispatch::run_blocking([q = *query, h = *hours] { return diagnostics::event_log_search(q, h); });
  return done ? std::move(*done) : diagnostics::failed_event_log_search(*query, done.error());
}

diagnostics::CrashBrowseResult logs_crash_browse() {
  auto done = dispatch::run_blocking([] { return diagnostics::crash_report_walk(); });
  return done ? std::move(*done) : diagnostics::failed_crash_walk(done.error());
}

}  // namespace velk::commands
