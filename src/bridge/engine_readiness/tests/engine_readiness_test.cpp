// Readiness and telemetry over a fresh bridge state: the empty-core summary,
// the ready summary with the watch's running flag, and the lock failure.
#include "bridge/engine_readiness/engine_readiness.h"

#include <gtest/gtest.h>

#include "bridge/protection_bridge/tests/bridge_fixture.h"
#include "protection/realtime/service_watch/service_watch.h"

namespace velk::bridge {
namespace {

class EngineReadinessTest : public BridgeTest {
 protected:
  void TearDown() override {
    // Stops the watch before the base class takes its fixture down, because the watch started
    // below is given the fixture's own files() folder. GoogleTest runs TearDown after a failed
    // ASSERT too, so a test that ends early doesn't leave its watch running into the next one.
    realtime::stop_service_watch_thread();
    BridgeTest::TearDown();
  }
};

TEST_F(EngineReadinessTest, AFreshCoreMakesNoProtectionClaimAndCountsNothing) {
  auto r = service_core_readiness();
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->ready);
  EXPECT_EQ(r->yaraRules, 0u);
  EXPECT_EQ(r->updateGeneration, 0u);
  EXPECT_FALSE(r->watchRunning);
  EXPECT_FALSE(r->preExecAuthority);
  EXPECT_TRUE(r->zeroDilution);
  EXPECT_FALSE(r->must4OutboundDefault);
  // Spelled out instead of using kReadinessEmpty, so a change to that constant's wording fails
  // here.
  EXPECT_EQ(r->summary, "ServiceCore YARA empty \u2014 incomplete; not a clean protection claim.");

  auto t = engine_telemetry();
  ASSERT_TRUE(t) << t.error();
  // The keys must come out in the order of the RecordShape tuple. The digest count is taken from
  // the readiness report because a core may open with digests already enrolled, which also checks
  // that both reports agree on it. The policy generation starts at 1, unlike the other numbers.
  EXPECT_EQ(json::encode(*t),
            R"({"hashLadderEnrolled":)" + std::to_string(r->hashLadderEnrolled) + R"(,"yaraRules":0,"updateGeneration":0,"busDenied":0,"busAllowed":0,)"
            R"("busUnknown":0,"scans":0,"blocks":0,"unknowns":0,"allows":0,"quarantines":0,"restores":0,)"
            R"("purges":0,"definitionApplies":0,"definitionRejects":0,"definitionSyncConfigured":false,)"
            R"("amtsoBlocks":0,"amtsoAllows":0,"evidenceAppends":0,"policyGeneration":1,"zeroDilution":true,)"
            R"("preExecAuthority":false})");
}

TEST_F(EngineReadinessTest, RulesMakeTheCoreReadyWhateverTheDigestCountAndTheWatchShows) {
  std::uint64_t seeded = 0;  // the digests the core opens with
  {
    // The inner scope gives the bridge lock back before service_core_readiness() runs, since that
    // call takes the same lock itself.
    auto a = lock_bridge();
    ASSERT_TRUE(a);
    // Read before the insert below, so the expected ladder count is this number plus one, whatever
    // the core was seeded with.
    seeded = engine::known_bad_count((*a)->core->ladder);
    (*a)->core->tells.append_definition_rules({engine::DefinitionRule{
        .name = "r1", .needles = {"needle"}, .weight = 1.0f, .family = engine::TellFamily::Ransomware, .requireAll = false}});
    (*a)->core->ladder.insert(Digest32{});
    (*a)->core->policy.generation = 7;
  }
  auto r = service_core_readiness();
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->ready);
  // One appended rule gives yara=1. The generation shown stays 0 although the policy generation
  // was set to 7: the two are separate numbers.
  EXPECT_EQ(r->summary,
            "ServiceCore ready (yara=1, ladder=" + std::to_string(seeded + 1) +
                ", gen=0); pre_exec=false; watch=false; MUST-4 outbound default=false");

  ASSERT_TRUE(realtime::start_service_watch_thread({files().string()}, 30000));
  r = service_core_readiness();
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->watchRunning);
  // The separators on both sides tie the match to the whole watch field, as it stands in the full
  // summary above.
  EXPECT_NE(r->summary.find("; watch=true;"), std::string::npos) << r->summary;

  auto t = engine_telemetry();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->policyGeneration, 7u);  // the core's, being the larger
  EXPECT_EQ(t->hashLadderEnrolled, seeded + 1);
}

TEST_F(EngineReadinessTest, APoisonedBridgeLockIsTheAnswer) {
  // The poisoning outlasts the first call, so both reports must turn it into an error and neither
  // may give partial counts.
  testing::poison_bridge_lock();
  auto r = service_core_readiness();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "av_bridge lock poisoned");
  auto t = engine_telemetry();
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error(), "av_bridge lock poisoned");
}

}  // namespace
}  // namespace velk::bridge
