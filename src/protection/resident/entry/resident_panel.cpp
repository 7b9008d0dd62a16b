/*
 * Carries out the window's resident and realtime commands on top of the preference store, the
 * pending-hit queue and the in-app watcher. Preferences are written before the autostart entry or
 * the process is touched, so a failed write changes neither. Pending hits are read from the
 * runtime folder and reshaped into the threat hits the pages show. The realtime functions share
 * one watcher slot and reach it only while they hold its lock.
 */
#include "protection/resident/entry/resident_panel.h"

#include <system_error>

#include "protection/resident/resident.h"
#include "protection/realtime/realtime_start.h"
#include "velk/base/strings.h"

namespace velk {

Result<ResidentPrefs> configure_resident_prefs(const ResidentPrefs& prefs) {
  if (Status st = write_resident_prefs(prefs); !st) return err(st.error());
  if (prefs.start_at_login && prefs.disclosure_accepted) {
    Status started = ensure_resident_started();
    if (started) return prefs;
    // Without this second write the stored preference would still claim start at sign-in after the
    // start failed. If it fails too, the error carries both texts, as in "start error (write
    // error)".
    ResidentPrefs off = prefs;
    off.start_at_login = false;
    if (Status again = write_resident_prefs(off); !again) return err(started.error() + " (" + again.error() + ")");
    return err(started.error());
  }
  Result<std::string> removed = remove_resident_autostart();
  if (!removed) return err(removed.error());
  return prefs;
}

ThreatHit pending_hit_as_threat_hit(const PendingResidentHit& hit, std::size_t index) {
  // A blank author counts as missing in the detail text, while rule_author below is passed on
  // unchanged.
  const bool has_author = hit.rule_author && !trim_ascii(*hit.rule_author).empty();
  const std::string attribution = "Rule author: " + (has_author ? *hit.rule_author : std::string("(not specified)"));
  ThreatHit t;
  // The index keeps ids apart when one path is queued twice, but it is a queue position, so an id
  // can change once earlier hits are cleared.
  t.id = "resident-pending-" + std::to_string(index) + "-" + hit.path;
  t.path = hit.path;
  t.family = hit.family;
  t.severity = "high";
  t.engine = std::string(kYaraEngineLabel);
  t.rule = hit.rule;
  t.rule_author = hit.rule_author;
  t.detail = attribution + " Background resident scan recorded this hit at " + hit.detected_at +
             ". Quarantine from Harmful software scan when ready.";
  t.correlated_persistence = false;
  return t;
}

std::vector<ThreatHit> resident_pending_threat_hits() {
  std::vector<ThreatHit> out;
  const std::vector<PendingResidentHit> hits = read_pending_hits(resident_runtime_dir());
  for (std::size_t i = 0; i < hits.size(); ++i) out.push_back(pending_hit_as_threat_hit(hits[i], i));
  return out;
}

Status resident_pending_clear_paths(const std::vector<std::string>& paths) {
  if (paths.empty()) return {};
  return clear_pending_hits(resident_runtime_dir(), paths);
}

Result<std::string> resident_remove_persistence_now() {
  Result<std::string> removed = remove_resident_autostart();
  if (!removed) return err(removed.error());
  if (Status stopped = stop_resident_process(); !stopped) return err(stopped.error());
  return *removed;
}

RealtimeStatus realtime_start_now() {
  RealtimeStatus status = av_status_refresh();
  // The choice is stored only for a running watcher, so a failed start leaves the earlier choice
  // in place.
  if (status.running) (void)write_realtime_choice(true);  // a failure is ignored
  return status;
}

RealtimeStatus realtime_stop_now() {
  (void)write_realtime_choice(false);  // a failure is ignored
  // The slot stays in scope until the health has been read, so the stop and the answer concern the
  // same watcher.
  RealtimeSlotLock slot = lock_realtime_slot();
  if (!slot.watcher()) return av_capability_text(kRealtimeOff);
  slot.watcher()->stop();
  return av_capability_health(*slot.watcher());
}

RealtimeStatus realtime_status_now() {
  RealtimeSlotLock slot = lock_realtime_slot();
  if (!slot.watcher()) return av_capability_text(kRealtimeOff);
  return av_capability_health(*slot.watcher());
}

std::vector<ThreatHit> realtime_findings_now() {
  RealtimeSlotLock slot = lock_realtime_slot();
  if (!slot.watcher()) return {};
  return slot.watcher()->snapshot().findings;
}

}  // namespace velk
