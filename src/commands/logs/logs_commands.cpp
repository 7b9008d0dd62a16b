#include "commands/logs/logs_commands.h"

#include "dispatch/runtime.h"

namespace velk::commands {

diagnostics::EventLogSearchResult logs_search(dispatch::Arg<"query", std::string> query,
                                              dispatch::Arg<"hours", std::uint32_t> hours) {
  auto done = dispatch::run_blocking([q = *query, h = *hours] { return diagnostics::event_log_search(q, h); });
  return done ? std::move(*done) : diagnostics::failed_event_log_search(*query, done.error());
}

diagnostics::CrashBrowseResult logs_crash_browse() {
  auto done = dispatch::run_blocking([] { return diagnostics::crash_report_walk(); });
  return done ? std::move(*done) : diagnostics::failed_crash_walk(done.error());
}

std::vector<maintenance::LogPreset> logs_presets() { return maintenance::log_presets(); }

maintenance::PanicExcerpt logs_panic_excerpt(dispatch::Arg<"path", std::string> path) {
  return maintenance::logs_panic_excerpt(*path);
}

void register_logs_commands(dispatch::CommandTable& t) {
  using dispatch::Subsystem;
  t.async("logs_search", Subsystem::Diagnostics, &logs_search);
  t.async("logs_crash_browse", Subsystem::Diagnostics, &logs_crash_browse);
  t.sync("logs_presets", Subsystem::Maintenance, &logs_presets);
  t.sync("logs_panic_excerpt", Subsystem::Maintenance, &logs_panic_excerpt);
}

}  // namespace velk::commands
