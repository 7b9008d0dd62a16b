/*
 * Runs the behaviour step end to end on a real mosk runtime and checks what it leaves behind. Each
 * case points the runtime and home folders at a temporary directory, installs the step services
 * with an evaluator, then feeds in events while holding the engine cell. The results are read back
 * from the pending-hit queue, the runtime folder and the state the step changed. The runtime and
 * the evaluator are shared by the whole process, so a case has to set up what it relies on.
 */
#include "protection/resident/mosk_host/mosk_host.h"
#include "skarn/noise_host/noise_host.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <fake_process_table.h>

#include "protection/resident/pending_hits/pending_hits.h"
#include "velk/behavior/pack.h"
#include "velk/behavior/step.h"
#include "velk/base/scoped_override.h"
#include "velk/mosk/action_journal.h"
#include "velk/mosk/runtime.h"
#include "velk/testing/files.h"
#include "velk/testing/scoped_env.h"
#include "velk/testing/temp_dir.h"

namespace velk {
namespace {

namespace fs = std::filesystem;

// Each case opens the mosk runtime in its own runtime folder.
class MoskHost : public ::testing::Test {
 protected:
  // The runtime is process-wide, so one left open by an earlier case would still work in that
  // case's folder; closing it makes the next use open it under the folder the test sets.
  void SetUp() override { mosk::close_mosk_runtime(); }
  void TearDown() override { mosk::close_mosk_runtime(); }
};

// The whole step on the real runtime, with a stand-in evaluator that answers
// the same quarantine twice: one pending hit is queued, the decoy layer is
// stamped and the status is written.
TEST_F(MoskHost, EqualActionsQueueOnePendingHit) {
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
  // A decoy layer in place, so that the step's stamp has somewhere to go.
  env.set("XDG_RUNTIME_DIR", (dir / "none").string());
  {
    // The guard lives in its own block so that the decoy state is unlocked again before the step
    // comes to stamp it.
    skarn::NoiseRuntimeGuard guard = skarn::decoy_state_lock();
    guard.slot().emplace(skarn::make_noise_runtime());
  }
  {
    auto cell = behavior::lock_behavior_engine_cell();
    const auto outcome =
        behavior::behavior_engine_ingest(*cell, behavior::file_change_event((dir / "a.txt").string(), false, 1));
    EXPECT_NE(outcome.kind, behavior::StepOutcome::Kind::NotEvaluated);
  }
  EXPECT_EQ(calls, 1);
  {
    skarn::NoiseRuntimeGuard guard = skarn::decoy_state_lock();
    EXPECT_TRUE(guard->last_behaviour_alert_ms.has_value());
    EXPECT_FALSE(guard->last_integrity_alert_ms.has_value());
    // The decoy state outlives this case, so the layer put in above is taken out again.
    guard.slot().reset();
  }
  const auto hits = read_pending_hits(dir / "runtime");
  // Both decisions give the path "process 7" and the rule "mosk:quarantine", the pair the queue
  // compares, so the second one adds nothing.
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

// The real evaluator behind the step: an unsigned program in Downloads that
// writes a decoy is confirmed, suspended (in the process-table double) and
// queued once as a quarantine hit; the journal's chain verifies.
TEST_F(MoskHost, ADecoyWriteThroughTheStepIsConfirmedAndQueuedOnce) {
  velk::testing::TempDir dir;
  velk::testing::ScopedEnv env("VELK_RESIDENT_RUNTIME", (dir / "runtime").string());
  env.set("HOME", (dir / "home").string());
  env.unset("VELK_MOSK_DISABLE");
  env.unset("VELK_MOSK_DECOYS");
  env.unset("VELK_MOSK_OLLAMA_MODEL");
  fs::create_directories(dir / "runtime");
  const fs::path docs = dir / "home" / "Documents";
  const fs::path image = dir / "home" / "Downloads" / "invoice-viewer";
  fs::create_directories(docs);
  fs::create_directories(image.parent_path());
  ASSERT_TRUE(velk::testing::write_file(image, "payload"));
  platform::testing::FakeProcessTable table;
  platform::ProcessEntry actor;
  actor.pid = 4120;
  actor.parent_pid = 1;
  actor.name = "invoice-viewer";
  actor.image_path = image.string();
  table.put(actor);
  // From here process look-ups and suspensions go to the double, so no real process 4120 is
  // touched.
  ScopedOverride<platform::ProcessTable> use_table(table);
  install_behavior_step_services(mosk::mosk_evaluate_event);
  const fs::path decoy = docs / ".~velk-host.docx";
  {
    auto guard = mosk::mosk_runtime();
    ASSERT_TRUE(guard);
    // The record is put in by hand under the same path the event writes to, which is what makes
    // that write a decoy write. The block then gives the runtime back before the step needs it.
    guard->decoys.records.insert_or_assign(decoy, mosk::DecoyRecord{.path = decoy, .sha256 = std::string(64, '0')});
  }
  behavior::BehaviorEvent write;
  write.kind = behavior::EventKind::FileWrite;
  write.ts_ms = 1'700'000'000'000;
  write.pid = 4120;
  write.image = image.string();
  write.path = decoy.string();
  write.entropy = 2.0;
  // The same write comes twice, at 1700000000000 and one millisecond later. The second must not
  // add another hit, and the cell is locked anew for each event.
  for (int i = 0; i < 2; ++i) {
    auto cell = behavior::lock_behavior_engine_cell();
    (void)behavior::behavior_engine_ingest(*cell, write);
    write.ts_ms += 1;
  }
  const auto hits = read_pending_hits(dir / "runtime");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].path, "process 4120");
  EXPECT_EQ(hits[0].rule, "mosk:quarantine");
  // A set tells which pids were suspended, not how often.
  EXPECT_EQ(table.suspended(), std::set<std::uint32_t>{4120});
  const fs::path journal = dir / "runtime" / "mosk" / "mosk-actions.jsonl";
  const auto verified = mosk::verify_action_journal_file(journal);
  ASSERT_TRUE(verified);
  EXPECT_TRUE(verified->ok());
  const std::string text = velk::testing::read_file(journal);
  // With start position 0, rfind can match only at the very beginning, so this checks that the
  // confirmation is the first journal record and carries the time of the first write.
  EXPECT_EQ(text.rfind("{\"seq\":0,\"ts_ms\":1700000000000,\"action\":\"ransomware_confirmed\",\"pid\":4120,"
                       "\"detail\":\"tree=[4120]\"", 0),
            0u)
      << text;
  EXPECT_NE(text.find("\"action\":\"suspended\""), std::string::npos);
  const std::string status = velk::testing::read_file(dir / "runtime" / "mosk" / "mosk-status.json");
  EXPECT_NE(status.find("\"action\": \"quarantine\""), std::string::npos) << status;
}

}  // namespace
}  // namespace velk
