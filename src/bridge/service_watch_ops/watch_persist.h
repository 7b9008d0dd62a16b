// Drained service-watch events turned into stored findings: each block event
// becomes a "watch-…" security finding and a "watch_persist" evidence line.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "bridge/protection_bridge/path_scans.h"
#include "protection/realtime/service_watch/service_watch.h"
#include "velk/base/result.h"

namespace velk::bridge {

inline constexpr std::uint32_t kWatchDrainDefault = 50;
// Finding ids: "watch-" + Unix milliseconds + "-" + 8 random hexadecimal
// digits (unique_finding_id), so that several block events persisted in one
// millisecond each keep their own finding.
inline constexpr std::string_view kWatchIdPrefix = "watch-";

// "critical" from a score of 0.85, else "high" (also for NaN).
std::string watch_severity(float score);

// Takes at most min(max (50 without one), 200) events from the watch's
// queue (the watch lock released again), then, under the bridge lock, stores
// a finding and an evidence line for each block event in queue order. The
// events are out of the queue even when a later step fails; a failure ends
// the walk, and what was written before it stays written.
Result<PersistedScanResult> service_watch_drain_and_persist(std::optional<std::uint32_t> max);

// The persist walk over events already drained; the caller holds no watch lock.
Result<PersistedScanResult> persist_watch_events(const std::vector<realtime::ServiceWatchEvent>& events);

}  // namespace velk::bridge
