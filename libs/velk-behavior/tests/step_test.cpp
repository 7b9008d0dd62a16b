/*
 * Checks that one ingest step serves two sides: the rule engine held in the cell and the mosk
 * answer fetched through registered services. A recorder writes each service call down as a
 * string, so a test compares the calls and their order in one go. The services are registered
 * apart from the cell, so they must be in place before ingest runs and be withdrawn before the
 * recorder goes away.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "velk/behavior/fanout.h"
#include "velk/behavior/pack.h"
#include "velk/behavior/step.h"

namespace velk::behavior {
namespace {

// Records what the step asked of the resident, in order.
class RecordingServices final : public BehaviorStepServices {
 public:
  // An empty optional plays an absent runtime, an empty vector a runtime that answered with no
  // action.
  std::optional<std::vector<StepMoskAction>> answer;
  std::vector<std::string> calls;
  std::vector<StepPendingHit> hits;

  std::optional<std::vector<StepMoskAction>> mosk_step(const BehaviorEvent& event) override {
    calls.push_back("mosk " + event.path);
    return answer;
  }
  void stamp_shared_state_time(std::uint64_t) override { calls.push_back("stamp"); }
  void pending_hit_append(const StepPendingHit& hit) override {
    calls.push_back("hit " + hit.path + " " + hit.rule);
    hits.push_back(hit);
  }
};

// The destructor body runs before the member is destroyed, so the registered pointer is cleared
// while the recorder still exists.
struct Registered {
  RecordingServices services;
  Registered() { register_behavior_step_services(&services); }
  ~Registered() { register_behavior_step_services(nullptr); }
};

TEST(BehaviorStep, MoskActionsBecomeHitsAfterOneStamp) {
  struct Case {
    const char* name;
    std::optional<std::vector<StepMoskAction>> answer;
    bool mosk_enabled;
    std::vector<std::string> calls;
  };
  // An action {"quarantine", 7} becomes a hit with path "process 7" and rule "mosk:quarantine".
  // Two actions share one stamp, no action means no stamp, and with mosk switched off the runtime
  // is not even asked.
  const std::vector<Case> cases = {
      {"absent runtime", std::nullopt, true, {"mosk /f"}},
      {"no action", std::vector<StepMoskAction>{}, true, {"mosk /f"}},
      {"two actions",
       std::vector<StepMoskAction>{{"quarantine", 7}, {"block_and_kill", 9}},
       true,
       {"mosk /f", "stamp", "hit process 7 mosk:quarantine", "hit process 9 mosk:block_and_kill"}},
      {"mosk switched off in the cell", std::vector<StepMoskAction>{{"quarantine", 7}}, false, {}},
  };
  for (const Case& c : cases) {
    // A new recorder for each case keeps calls from carrying over.
    Registered r;
    r.services.answer = c.answer;
    BehaviorEngineCell cell = default_behavior_pack();
    cell.mosk_enabled = c.mosk_enabled;
    BehaviorEvent event = file_change_event("/f", false, 10);
    const StepOutcome out = behavior_engine_ingest(cell, event);
    EXPECT_NE(out.kind, StepOutcome::Kind::NotEvaluated) << c.name;
    EXPECT_EQ(r.services.calls, c.calls) << c.name;
    for (const StepPendingHit& hit : r.services.hits) {
      EXPECT_EQ(hit.family, "ransomware-protection");
      EXPECT_EQ(hit.detected_at.size(), 20u) << hit.detected_at;  // 2026-12-17T11:30:00Z
    }
  }
}

TEST(BehaviorStep, TheMoskSideRunsWhateverTheRuleEngine) {
  Registered r;
  r.services.answer = std::vector<StepMoskAction>{{"log_only", 3}};
  // No engine, yet mosk is on by default, as the one hit below shows.
  BehaviorEngineCell absent;  // the pack did not load
  const StepOutcome out = behavior_engine_ingest(absent, file_change_event("/g", false, 10));
  EXPECT_EQ(out.kind, StepOutcome::Kind::NotEvaluated);
  EXPECT_EQ(out.drops, 0u);
  EXPECT_EQ(r.services.hits.size(), 1u);

  // Without registered services only the rule engine answers.
  register_behavior_step_services(nullptr);
  BehaviorEngineCell cell = default_behavior_pack();
  EXPECT_NE(behavior_engine_ingest(cell, file_change_event("/h", false, 10)).kind, StepOutcome::Kind::NotEvaluated);
}

}  // namespace
}  // namespace velk::behavior
