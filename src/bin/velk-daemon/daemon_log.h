#pragma once
// velk-daemon's start-up log: the start-up log of ostel under a
// file name of its own, <LocalAppData>/VELK/logs/velk-daemon.log, so that the
// background program's start, its panics and its action-journal write
// failures are on record.

#include <string>
#include <vector>

namespace velk {

inline constexpr const char* kDaemonLogFileName = "velk-daemon.log";

// Once per process: begins the log with "startup begin version=… exe=…
// args=[…]" for the whole argument list (program name first) and sends the
// action journal's write failures to it.
void daemon_startup_log_init(const std::vector<std::string>& args);

}  // namespace velk
