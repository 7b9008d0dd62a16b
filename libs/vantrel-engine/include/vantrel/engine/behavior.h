// Behaviour rules: six activity counts turned into a decision.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vantrel/engine/records.h"

namespace velk::engine {

struct BehaviorObservation {
  std::uint32_t massRename = 0, noteDrop = 0, shadowTouch = 0, beaconCadence = 0, persistenceWrite = 0,
                hiddenProcessTell = 0;
};

struct BehaviorRule {
  std::string name;
  std::string technique;
  std::uint32_t threshold = 0;
  // A plain byte, so the type itself does not limit which values a rule may carry.
  std::uint8_t kind = 0;
};

struct BehaviorRuleSet {
  std::vector<BehaviorRule> rules;
  std::uint64_t version = 1;
  // Starts true before any check has run, so a set reads as validly signed until code clears the
  // flag.
  bool signatureValid = true;
};

BehaviorRuleSet builtin_behavior_rules();
ScanOutcome evaluate_behavior_rules(const BehaviorRuleSet& set, const BehaviorObservation& obs);

}  // namespace velk::engine
