#pragma once
// The process-tree memory of the lineage signals: risk per process group,
// accumulated from the signals' scores, and the evidence lines of each group.

#include <cstddef>
#include <cstdint>
#include <map>

#include "vantrel/engine/intel.h"
#include "vantrel/engine/scan_outcome.h"

namespace velk::bridge {

inline constexpr std::size_t kLineageMaxGroups = 4096;
inline constexpr std::size_t kLineageMaxLines = 64;

struct LineageTable {
  engine::ProcessTreeCorrelator correlator;  // block 0.85, unknown 0.55
  std::uint64_t nextAge = 0;
  std::map<std::uint32_t, std::uint64_t> lastSeen;  // group key -> age of its last signal
};

// A signal's score as the table takes it: a heuristic may only make the
// verdict stricter, so it lies in 0..1 (a value that is not a number counts 0).
float lineage_score(float score);

// Correlates one signal. A new group at the table's bound takes the place of
// the least recently signalled group below the block threshold; when every
// group is at or above it, the signal is judged on its own and not kept.
// A group keeps its latest kLineageMaxLines lines.
ScanOutcome ingest_lineage(LineageTable& table, engine::LineageSignal signal);

}  // namespace velk::bridge
