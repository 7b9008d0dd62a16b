// The Log & Crash page: the event-log search and the crash-report walk (each
// on one blocking task), the search presets and the report excerpt.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "diagnostics/event_logs/event_logs.h"
#include "dispatch/args.h"
#include "dispatch/command_table.h"
#include "maintenance/log_excerpt/log_excerpt.h"

namespace velk::commands {

diagnostics::EventLogSearchResult logs_search(dispatch::Arg<"query", std::string> query,
                                              dispatch::Arg<"hours", std::uint32_t> hours);
diagnostics::CrashBrowseResult logs_crash_browse();

void register_logs_commands(dispatch::CommandTable& t);

}  // namespace velk::commands
