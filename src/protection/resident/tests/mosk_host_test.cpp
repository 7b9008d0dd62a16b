#include "protection/resident/mosk_host.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "protection/resident/pending_hits.h"
#include "velk/behavior/pack.h"
#include "velk/behavior/step.h"
#include "velk/testing/scoped_env.h"
#include "velk/testing/temp_dir.h"

namespace velk {
namespace {

namespace fs = std::filesystem;

// The whole step on the real runtime, with a stand-in evaluator that answers
// the same quarantine twice: one pending hit is queued, the decoy layer is
// stamped and the status is written.
TEST(MoskHost, EqualActionsQueueOnePendingHit) {
  velk::testing::TempDir dir;
  velk::testing::ScopedEnv env("VELK_RESIDENT_RUNTIME", (dir / "runtime").string());
  env.set("HOME", (dir / "home").string());
  env.unset("VELK_MOSK_DISABLE");
  env.unset("VELK_MOSK_DECOYS");
  fs::create_directories(dir / "runtime");
  int calls = 0;
  install_behavior_step_services([&calls](mosk::MoskRuntime& rt, const behavior::BehaviorEvent& event) {
    ++calls;
    std::vector<mosk::MoskDecision> decisions = mosk::mosk_evaluate_event(rt, event);
    mosk::MoskDecision d;
    d.outcome = mosk::kOutcomeQuarantine;
    d.pid = 7;
    decisions.push_back(d);
    decisions.push_back(d);
    return decisions;
  });
  ASSERT_EQ(decoy_shared_state_time(), 0u);
  {
    auto cell = behavior::lock_behavior_engine_cell();
    const auto outcome =
        behavior::behavior_engine_ingest(*cell, behavior::file_change_event((dir / "a.txt").string(), false, 1));
    EXPECT_NE(outcome.kind, behavior::StepOutcome::Kind::NotEvaluated);
  }
  EXPECT_EQ(calls, 1);
  EXPECT_GT(decoy_shared_state_time(), 0u);
  const auto hits = read_pending_hits(dir / "runtime");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].path, "process 7");
  EXPECT_EQ(hits[0].rule, "mosk:quarantine");
  EXPECT_EQ(hits[0].family, "ransomware-protection");
  EXPECT_FALSE(hits[0].rule_author.has_value());
  EXPECT_TRUE(fs::exists(dir / "runtime" / "mosk" / "mosk-status.json"));

  // The quiet path: the default evaluator answers nothing and queues nothing.
  install_behavior_step_services(mosk::mosk_evaluate_event);
  {
    auto cell = behavior::lock_behavior_engine_cell();
    (void)behavior::behavior_engine_ingest(*cell, behavior::file_change_event((dir / "b.txt").string(), false, 2));
  }
  EXPECT_EQ(read_pending_hits(dir / "runtime").size(), 1u);
  auto guard = mosk::mosk_runtime();
  ASSERT_TRUE(guard);
  EXPECT_EQ(guard->events, 2u);
}

}  // namespace
}  // namespace velk
