#pragma once
// Behaviour observations from the pages: lineage signals correlated over the
// process tree kept in the bridge state, and six behaviour counts judged by
// the engine's built-in behaviour rules.

#include <cstdint>
#include <string>

#include "bridge/protection_bridge/bridge_scan.h"
#include "vantrel/engine/behavior.h"
#include "vantrel/engine/intel.h"
#include "velk/base/result.h"

namespace velk::bridge {

// The verdict of the signal's process group so far. No counter changes.
Result<VerdictAnswer> ingest_lineage_signal(engine::LineageSignal signal);

// The built-in behaviour rules over the counts; generation is the rule
// set's (1). Pure.
BridgeVerdict evaluate_behavior_counts(const engine::BehaviorObservation& counts);

}  // namespace velk::bridge
