/*
 * Begins the daemon's own start-up log, then routes the action journal's write failures into it.
 */
#include "bin/velk-daemon/daemon_log.h"

#include <string_view>

#include "shell/startup_log/startup_log.h"
#include "velk/mosk/action_journal.h"

namespace velk {

void daemon_startup_log_init(const std::vector<std::string>& args) {
  if (!startup_log_begin(startup_log_path_named(kDaemonLogFileName), [&] { return startup_begin_text(args); })) {
    // On false the journal's fault log stays as it was.
    return;
  }
  mosk::set_journal_fault_log([](std::string_view message) { startup_log_write(message); });
}

}  // namespace velk
