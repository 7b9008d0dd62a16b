// The behaviour step: one event through both behaviour engines of the
// resident: the decoy fan-out, the mosk runtime (whose actions become
// resident pending hits) and the behaviour rule engine.
//
// The mosk runtime, the decoy layer's time stamp and the pending-hit queue
// live above this library; the resident registers them through
// BehaviorStepServices. Without registered services the mosk side does
// nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "velk/behavior/engine.h"
#include "velk/behavior/event.h"
#include "velk/behavior/pack.h"

namespace velk::behavior {

inline constexpr const char* kMoskHitFamily = "ransomware-protection";

// One action of the mosk evaluator: its kind word ("allow", "log_only",
// "quarantine", "block_and_kill") and the process it concerns.
struct StepMoskAction {
  std::string kind;
  std::uint32_t pid = 0;
};

// One resident pending hit as the step fills it.
struct StepPendingHit {
  std::string path;
  std::string rule;
  std::string family;
  std::string detected_at;  // RFC 3339
};

class BehaviorStepServices {
 public:
  virtual ~BehaviorStepServices() = default;
  // Get-or-open the mosk runtime and lock it, evaluate the event, refresh
  // the status with the event's time, unlock. Nothing when the runtime is
  // absent.
  virtual std::optional<std::vector<StepMoskAction>> mosk_step(const BehaviorEvent& event) = 0;
  // Records `now_ms` in the decoy layer's shared state.
  virtual void stamp_shared_state_time(std::uint64_t now_ms) = 0;
  // Queues the hit in the resident runtime folder (a hit with the same path
  // and rule is not queued twice); the result is not examined.
  virtual void pending_hit_append(const StepPendingHit& hit) = 0;
};

// Registers the services (nullptr removes them); they must outlive their
// registration.
void register_behavior_step_services(BehaviorStepServices* services);
BehaviorStepServices* registered_behavior_step_services();

// The hit one mosk action becomes: "process <pid>", "mosk:<kind>".
StepPendingHit mosk_action_hit(const StepMoskAction& action, std::string detected_at);

// One event through the fan-out, the mosk side (while the cell's flag is
// set) and the rule engine. The caller holds the cell's lock for the call.
StepOutcome behavior_engine_ingest(BehaviorEngineCell& cell, const BehaviorEvent& event);

}  // namespace velk::behavior
