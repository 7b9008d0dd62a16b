#pragma once
// The realtime scan core: what the folder watcher and the launch watcher do
// with the hits of one scanned file. It decides which detections are new
// (counted once per file version in resident-counts.json), keeps the
// watcher's counters, recent detections and summary, returns one event per
// hit, and then runs the auto-respond decision for each event.
//
// Calling order for one file: lock the state, record_realtime_scan, unlock,
// respond_to_realtime_events. Lock order: the state, then the counters lock.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protection/realtime/realtime_state.h"

namespace velk {

inline constexpr const char* kSourceExecLaunch = "exec-launch";
inline constexpr const char* kSourceOnAccess = "on-access";

// Records the hits of one scanned file into the locked state; one event per
// hit, in the order of the hits.
std::vector<RealtimeEvent> record_realtime_scan(RealtimeState& state, const std::vector<ThreatHit>& hits,
                                                bool exec_launch, std::optional<std::uint32_t> pid,
                                                std::optional<std::string> command_line);

// The auto-respond decision for each event's path, counting each quarantine.
// Runs without the state lock.
void respond_to_realtime_events(const std::vector<RealtimeEvent>& events);

// Recomputes the state word and the coverage sentence of a running watcher.
void refresh_watch_summary(RealtimeState& state);

// Empties the table that decides new hits when the resident runtime folder
// cannot be resolved (the resident does this when it starts its watcher).
void reset_realtime_fallback_table();

}  // namespace velk
