#pragma once
// The resident's side of the behaviour step: it gives the behaviour library
// the mosk runtime (opened in the resident runtime folder, its quarantine
// sink asking the path guard), the decoy layer's time stamp and the
// pending-hit queue, so that the libraries never reach up into the resident.

#include <cstdint>
#include <functional>
#include <vector>

#include "velk/behavior/event.h"
#include "velk/mosk/runtime.h"

namespace velk {

// The evaluator the step runs on the opened runtime.
using MoskEvaluator =
    std::function<std::vector<mosk::MoskDecision>(mosk::MoskRuntime&, const behavior::BehaviorEvent&)>;

// Registers the mosk host services and the step services, once per process,
// with the evaluator mosk_evaluate_event.
void ensure_behavior_step_services();
// The same, then makes `evaluator` the step's evaluator (tests give a stand-in).
void install_behavior_step_services(MoskEvaluator evaluator);

}  // namespace velk
