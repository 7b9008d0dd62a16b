/*
 * Thin adapters between the command dispatcher and the resident and realtime code: each function
 * unwraps its decoded arguments, makes one call and hands the answer back unchanged. No state is
 * kept here. The functions that return a Result or Status can refuse a call, while the others have
 * no failure value to return.
 */
#include "commands/realtime_av/realtime_av_commands.h"

#include <utility>

#include "protection/resident/resident.h"
#include "protection/resident/entry/resident_panel.h"

namespace velk::commands::realtime_av {

// The runtime folder is asked for on each call, so no path is cached.
ResidentStatus resident_protection_status() { return read_resident_status(resident_runtime_dir()); }

ResidentPrefs resident_prefs_read() { return load_resident_prefs(); }

Result<ResidentPrefs> resident_prefs_configure(dispatch::Arg<"prefs", ResidentPrefs> prefs) {
  return configure_resident_prefs(*prefs);
}

std::vector<ThreatHit> resident_pending_findings() { return resident_pending_threat_hits(); }

Status resident_pending_clear(dispatch::Arg<"paths", std::vector<std::string>> paths) {
  return resident_pending_clear_paths(*paths);
}

Result<std::string> resident_remove_persistence() { return resident_remove_persistence_now(); }

RealtimeStatus antivirus_realtime_start() { return realtime_start_now(); }

RealtimeStatus antivirus_realtime_stop() { return realtime_stop_now(); }

RealtimeStatus antivirus_realtime_status() { return realtime_status_now(); }

std::vector<ThreatHit> antivirus_realtime_findings() { return realtime_findings_now(); }

}  // namespace velk::commands::realtime_av
