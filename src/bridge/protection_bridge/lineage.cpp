/*
 * Feeds lineage signals to the engine's process-tree correlator while bounding the groups and
 * lines kept. A signal is clamped, given room in the table, judged, and then its group is trimmed
 * and stamped. The stamp is a counter in the table, so eviction follows signal order, not a clock.
 */
#include "bridge/protection_bridge/lineage.h"

#include <cmath>
#include <limits>

namespace velk::bridge {

float lineage_score(float score) {
  // NaN fails both comparisons below and would otherwise be returned unchanged.
  if (std::isnan(score)) return 0.0f;
  if (score < 0.0f) return 0.0f;
  if (score > 1.0f) return 1.0f;
  return score;
}

ScanOutcome ingest_lineage(LineageTable& table, engine::LineageSignal signal) {
  signal.weight = lineage_score(signal.weight);
  engine::ProcessTreeCorrelator& c = table.correlator;
  // Siblings share their parent's group; with parent 0, the process's own pid is the key.
  const std::uint32_t key = signal.parentPid != 0 ? signal.parentPid : signal.pid;
  if (!c.entries.contains(key) && c.entries.size() >= kLineageMaxGroups) {
    auto victim = c.entries.end();
    std::uint64_t oldest = std::numeric_limits<std::uint64_t>::max();
    for (auto it = c.entries.begin(); it != c.entries.end(); ++it) {
      // Groups at the block limit are never evicted, so a flood of new groups cannot erase them.
      if (it->second.score >= c.blockLimit) continue;
      const std::uint64_t seen = table.lastSeen[it->first];
      if (seen < oldest) {
        oldest = seen;
        victim = it;
      }
    }
    if (victim == c.entries.end()) {
      engine::ProcessTreeCorrelator alone;
      alone.blockLimit = c.blockLimit;
      alone.inconclusiveLimit = c.inconclusiveLimit;
      return engine::correlate_process_tree(alone, std::move(signal));
    }
    table.lastSeen.erase(victim->first);
    c.entries.erase(victim);
  }
  ScanOutcome out = engine::correlate_process_tree(c, std::move(signal));
  auto& lines = c.entries[key].evidence;
  // Drops lines from the front: 70 lines lose the first 6.
  if (lines.size() > kLineageMaxLines) lines.erase(lines.begin(), lines.end() - kLineageMaxLines);
  if (auto* p = std::get_if<ScanPrevention>(&out); p != nullptr && p->rules.size() > kLineageMaxLines) {
    p->rules.erase(p->rules.begin(), p->rules.end() - kLineageMaxLines);
  }
  table.lastSeen[key] = table.nextAge++;
  return out;
}

}  // namespace velk::bridge
