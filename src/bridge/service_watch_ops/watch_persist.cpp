/*
 * Turns drained watch events into stored findings in one walk under a single hold of the bridge
 * lock. For each block event the finding is stored before its evidence line, and the evidence
 * counter moves last. A failure answers with the error alone, without the ids gathered so far.
 */
#include "bridge/service_watch_ops/watch_persist.h"

#include <cmath>

#include <fmt/format.h>

#include "bridge/protection_bridge/bridge_state.h"
#include "bridge/protection_bridge/service_core_finding.h"
#include "quarantine/findings/security_finding_store.h"

namespace velk::bridge {

// A score of exactly 0.85f is already critical.
std::string watch_severity(float score) { return !std::isnan(score) && score >= 0.85f ? "critical" : "high"; }

Result<PersistedScanResult> service_watch_drain_and_persist(std::optional<std::uint32_t> max) {
  const std::vector<realtime::ServiceWatchEvent> events =
      realtime::drain_service_watch_events(max.value_or(kWatchDrainDefault));
  return persist_watch_events(events);
}

Result<PersistedScanResult> persist_watch_events(const std::vector<realtime::ServiceWatchEvent>& events) {
  auto access = lock_bridge();
  if (!access) return err(access.error());
  BridgeState& s = **access;
  PersistedScanResult out{.scanned = "", .verdict = "none", .persisted = 0, .findingIds = {}};
  for (const realtime::ServiceWatchEvent& e : events) {
    // Set before the verdict test, so the result names the last event of any verdict: a block
    // followed by a non-block event answers the second one's path and verdict with persisted at 1.
    out.scanned = e.path;
    out.verdict = e.verdict;
    if (e.verdict != "block") continue;
    ThreatHitAdaptRequest hit;
    hit.id = unique_finding_id(s, kWatchIdPrefix);
    hit.path = e.path;
    hit.family = std::string(kServiceCoreFamily);
    hit.severity = watch_severity(e.score);
    hit.engine = std::string(kServiceCoreEngine);
    hit.rule = e.reason;
    hit.detail = "service_watch; " + e.reason;
    // Rounded for display only: a score of 0.846 reads "0.85" here, yet its severity is "high".
    hit.signatureNote = fmt::format("watch_score={:.2f}", e.score);
    hit.correlatedPersistence = false;
    const SecurityFinding finding = service_core_finding(hit, bridge_timestamp_now());
    if (auto stored = findings::append_security_finding(finding); !stored.ok()) return err(stored.error());
    out.findingIds.push_back(hit.id);
    saturating_increment(out.persisted);
    if (auto line = av_bridge_evidence_append(s.root, "watch_persist", "path=" + e.path + " reason=" + e.reason);
        !line.ok()) {
      return err(line.error());
    }
    saturating_increment(s.counters.evidenceAppends);
  }
  return out;
}

}  // namespace velk::bridge
