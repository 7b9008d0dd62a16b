/*
 * Both entry points share bridge_verdict_from_outcome; only the lineage path takes the bridge
 * lock, because it updates the process tree kept in the state.
 */
#include "bridge/protection_bridge/signals.h"

#include "bridge/protection_bridge/bridge_state.h"
#include "bridge/protection_bridge/lineage.h"

namespace velk::bridge {

Result<VerdictAnswer> ingest_lineage_signal(engine::LineageSignal signal) {
  auto access = lock_bridge();
  if (!access) return err(access.error());
  const ScanOutcome outcome = ingest_lineage((*access)->lineage, std::move(signal));
  return verdict_answer(bridge_verdict_from_outcome(outcome));
}

BridgeVerdict evaluate_behavior_counts(const engine::BehaviorObservation& counts) {
  const engine::BehaviorRuleSet rules = engine::builtin_behavior_rules();
  BridgeVerdict v = bridge_verdict_from_outcome(engine::evaluate_behavior_rules(rules, counts));
  // The conversion leaves generation at 0, so the rule set's version is filled in afterwards.
  v.generation = rules.version;
  return v;
}

}  // namespace velk::bridge
