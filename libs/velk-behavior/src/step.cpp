/*
 * Takes one behavior event through the decoy fan-out, then an optional action step, then the rule
 * engine whose outcome it returns. The action step needs both the cell's flag and a registered
 * services object, and its actions are appended there as pending hits rather than returned. The
 * services pointer is a process-wide atomic that does not own its object, so the object must
 * outlive its registration.
 */
#include "velk/behavior/step.h"

#include <atomic>

#include "support/clock.h"
#include "velk/behavior/fanout.h"

namespace velk::behavior {
namespace {

std::atomic<BehaviorStepServices*> g_services{nullptr};

}  // namespace

void register_behavior_step_services(BehaviorStepServices* services) {
  // The release store pairs with the acquire load below, so a reader that sees the pointer also
  // sees the object's earlier writes. Storing null switches the action step off.
  g_services.store(services, std::memory_order_release);
}

BehaviorStepServices* registered_behavior_step_services() { return g_services.load(std::memory_order_acquire); }

StepPendingHit mosk_action_hit(const StepMoskAction& action, std::string detected_at) {
  return StepPendingHit{.path = "process " + std::to_string(action.pid),
                        .rule = "mosk:" + action.kind,
                        .family = kMoskHitFamily,
                        .detected_at = std::move(detected_at)};
}

StepOutcome behavior_engine_ingest(BehaviorEngineCell& cell, const BehaviorEvent& event) {
  behavior_event_fanout(event);
  BehaviorStepServices* services = registered_behavior_step_services();
  if (cell.mosk_enabled && services != nullptr) {
    const std::optional<std::vector<StepMoskAction>> actions = services->mosk_step(event);
    // An absent list and an empty one are treated alike: neither the shared time nor the pending
    // hits are touched.
    if (actions && !actions->empty()) {
      services->stamp_shared_state_time(unix_now_ms());
      for (const StepMoskAction& action : *actions) {
        services->pending_hit_append(mosk_action_hit(action, now_rfc3339(0, true)));
      }
    }
  }
  return behavior_rules_evaluate(cell.engine, event);
}

}  // namespace velk::behavior
