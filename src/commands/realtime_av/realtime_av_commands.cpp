#include "commands/realtime_av/realtime_av_commands.h"

#include <utility>

#include "protection/resident/resident.h"
#include "protection/resident/entry/resident_panel.h"

namespace velk::commands::realtime_av {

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

namespace velk::commands {

void register_realtime_av_commands(dispatch::CommandTable& t) {
  using dispatch::Subsystem;
  namespace r = realtime_av;
  t.sync("resident_protection_status", Subsystem::ResidentProtection, &r::resident_protection_status);
  t.sync("resident_prefs_read", Subsystem::ResidentProtection, &r::resident_prefs_read);
  t.sync("resident_prefs_configure", Subsystem::ResidentProtection, &r::resident_prefs_configure);
  t.sync("resident_pending_findings", Subsystem::ResidentProtection, &r::resident_pending_findings);
  t.sync("resident_pending_clear", Subsystem::ResidentProtection, &r::resident_pending_clear);
  t.sync("resident_remove_persistence", Subsystem::ResidentProtection, &r::resident_remove_persistence);
  t.sync("antivirus_realtime_start", Subsystem::ResidentProtection, &r::antivirus_realtime_start);
  t.sync("antivirus_realtime_stop", Subsystem::ResidentProtection, &r::antivirus_realtime_stop);
  t.sync("antivirus_realtime_status", Subsystem::ResidentProtection, &r::antivirus_realtime_status);
  t.sync("antivirus_realtime_findings", Subsystem::ResidentProtection, &r::antivirus_realtime_findings);
}

}  // namespace velk::commands
