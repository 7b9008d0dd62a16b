// The resident and realtime commands of the pages: the resident's status,
// preferences, pending hits and removal, and the in-app realtime watcher.
#pragma once

#include <string>
#include <vector>

#include "dispatch/args.h"
#include "dispatch/command_table.h"
#include "protection/resident/resident_bootstrap.h"
#include "protection/resident/resident_status.h"
#include "protection/status/protection_status.h"
#include "scanning/rules/rules.h"
#include "velk/base/result.h"

namespace velk::commands::realtime_av {

ResidentStatus resident_protection_status();
ResidentPrefs resident_prefs_read();
Result<ResidentPrefs> resident_prefs_configure(dispatch::Arg<"prefs", ResidentPrefs> prefs);
std::vector<ThreatHit> resident_pending_findings();
Status resident_pending_clear(dispatch::Arg<"paths", std::vector<std::string>> paths);
Result<std::string> resident_remove_persistence();
RealtimeStatus antivirus_realtime_start();
RealtimeStatus antivirus_realtime_stop();
RealtimeStatus antivirus_realtime_status();
std::vector<ThreatHit> antivirus_realtime_findings();

}  // namespace velk::commands::realtime_av

namespace velk::commands {
void register_realtime_av_commands(dispatch::CommandTable& t);
}  // namespace velk::commands
