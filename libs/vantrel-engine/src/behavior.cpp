/*
 * Judges observed behaviour counts against a rule set: each rule sums the counts its kind selects,
 * and those that reach their threshold add to one score that decides the outcome.
 */
#include "vantrel/engine/behavior.h"

#include <algorithm>

#include "velk/base/bytes.h"

namespace velk::engine {

BehaviorRuleSet builtin_behavior_rules() {
  return {{{"ransom-mass", "T1486", 3, 0}, {"botnet-beacon", "T1071", 4, 1}, {"rootkit-hide", "T1014", 2, 2}}, 1, true};
}

ScanOutcome evaluate_behavior_rules(const BehaviorRuleSet& set, const BehaviorObservation& o) {
  if (!set.signatureValid) return inconclusive_outcome("behaviour rules signature invalid");
  float x = 0.0f;
  std::vector<std::string> texts;
  for (const auto& r : set.rules) {
    // The arithmetic total: three 32-bit counts never wrap in 64 bits.
    std::uint64_t sum = 0;
    switch (r.kind) {
      case 0: sum = std::uint64_t{o.massRename} + o.noteDrop + o.shadowTouch; break;
      case 1: sum = std::uint64_t{o.beaconCadence} + o.persistenceWrite; break;
      default: sum = std::uint64_t{o.persistenceWrite} + o.hiddenProcessTell; break;
    }
    if (sum >= r.threshold) {
      // One matching rule gives 0.85, already past the 0.8 limit below, and a second is capped at
      // 1.0. With massRename 2 and noteDrop 1, the sum 3 meets the ransom-mass threshold of 3 and
      // adds the text "ransom-mass:T1486 hits=3".
      x = std::min(x + 0.85f, 1.0f);
      texts.push_back(r.name + ":" + r.technique + " hits=" + std::to_string(sum));
    }
  }
  if (x >= 0.8f) return ScanPrevention{"behavioural prevention", std::move(texts), x};
  if (x > 0.0f) return inconclusive_outcome("behavioural score " + bin::two_decimals(x) + " inconclusive");
  return ScanClean{};
}

}  // namespace velk::engine
