#pragma once
// What the window application's resident and realtime commands do: the
// preference store with its start or removal, the pending-hit queue as the
// pages list it, the removal, and the in-app realtime watcher.

#include <string>
#include <vector>

#include "protection/resident/pending_hits/pending_hits.h"
#include "protection/resident/resident_bootstrap.h"
#include "protection/status/protection_status.h"
#include "scanning/rules/rules.h"
#include "velk/base/result.h"

namespace velk {

// Stores the preferences; with disclosure and start at sign-in both on,
// makes sure the resident is set up and started (and, when that fails,
// stores start at sign-in off again); otherwise removes the entry.
Result<ResidentPrefs> configure_resident_prefs(const ResidentPrefs& prefs);

// The pending hit at `index` as the pages list it.
ThreatHit pending_hit_as_threat_hit(const PendingResidentHit& hit, std::size_t index);

// The queue of the runtime folder as threat hits, in queue order.
std::vector<ThreatHit> resident_pending_threat_hits();

// Removes every queued hit whose path is one of `paths`; an empty list
// touches nothing.
Status resident_pending_clear_paths(const std::vector<std::string>& paths);

// The removal, then the stop; the removal message when nothing is left.
Result<std::string> resident_remove_persistence_now();

// The in-app watcher: started (recording the choice when it runs), stopped
// (recording the choice first), its status and its findings.
RealtimeStatus realtime_start_now();
RealtimeStatus realtime_stop_now();
RealtimeStatus realtime_status_now();
std::vector<ThreatHit> realtime_findings_now();

}  // namespace velk
