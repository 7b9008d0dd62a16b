/*
 * Feeds process signals and behaviour counts to the bridge and checks the verdicts that come back.
 * Lineage signals add up per process group, so an answer depends on the signals sent before it.
 * Some tests go through the bridge's shared state, while the table test calls ingest_lineage on
 * its own LineageTable to reach the size limits. Behaviour counts are judged in one call from the
 * numbers given.
 */
#include "bridge/protection_bridge/signals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "bridge/protection_bridge/lineage.h"
#include "bridge/protection_bridge/tests/bridge_fixture.h"

namespace velk::bridge {
namespace {

// The group is the parent pid, or the process's own pid when the parent is 0. A stored line reads
// technique:pid:detail, for example "T1055:10:inject".
engine::LineageSignal sig(std::uint32_t pid, std::uint32_t parent, float score, std::string technique = "T1055",
                          std::string detail = "d") {
  return engine::LineageSignal{.kind = std::move(technique),
                               .detail = std::move(detail),
                               .pid = pid,
                               .parentPid = parent,
                               .weight = score};
}

TEST_F(BridgeTest, LineageSignalsOfOneGroupAddUp) {
  // 0.75 and 0.125 are exact in binary floating point, so their sum is exactly 0.875 and the JSON
  // text can be compared literally.
  auto first = ingest_lineage_signal(sig(10, 7, 0.75f, "T1055", "inject"));
  ASSERT_TRUE(first.ok()) << first.error();
  // Below the block threshold the sum appears only in the reason; score stays 0.0 and the evidence
  // is empty.
  EXPECT_EQ(json::encode(*first),
            R"({"verdict":"unknown","reason":"correlated score 0.75 below block threshold","score":0.0,"evidence":[],"mayExecute":false})");
  auto second = ingest_lineage_signal(sig(11, 7, 0.125f, "T1059", "shell"));
  ASSERT_TRUE(second.ok());
  // The block answer also lists the line of the first signal, which had not been reported when it
  // arrived.
  EXPECT_EQ(json::encode(*second),
            R"({"verdict":"block","reason":"correlated process-tree risk","score":0.875,"evidence":["T1055:10:inject","T1059:11:shell"],"mayExecute":false})");
  EXPECT_EQ(counters().scans, 0u);  // no counter changes
}

TEST_F(BridgeTest, LineageEdgeCases) {
  struct Step {
    engine::LineageSignal s;
    std::string verdict;
    float score;
  };
  // The order matters because the steps share one table. Pid 21 joins group 20, where 0.3 + 0.3 =
  // 0.6 turns allow into unknown. Negative, infinite and NaN weights add nothing: group 50 is
  // still at 0 when pid 52 brings 0.6. Had the NaN been added, the sum would have stayed NaN and
  // no later signal could have raised it.
  const Step steps[] = {
      {sig(20, 0, 0.3f), "allow", 0.0f},                                       // a new group of its own pid
      {sig(21, 20, 0.3f), "unknown", 0.0f},                                    // same group as pid 20
      {sig(30, 0, 2.0f), "block", 1.0f},                                       // clamped to 1.0
      {sig(40, 0, -std::numeric_limits<float>::infinity()), "allow", 0.0f},    // never lowers the risk
      {sig(41, 40, 0.9f), "block", 0.9f},                                      // ... so this still blocks
      {sig(50, 0, std::nanf("")), "allow", 0.0f},
      {sig(51, 50, -5.0f), "allow", 0.0f},
      {sig(52, 50, 0.6f), "unknown", 0.0f},
  };
  for (const Step& st : steps) {
    auto r = ingest_lineage_signal(st.s);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->verdict, st.verdict) << st.s.pid;
    EXPECT_FLOAT_EQ(r->score, st.score) << st.s.pid;
    EXPECT_EQ(r->mayExecute, st.verdict == "allow") << st.s.pid;
  }
}

TEST(LineageTable, BoundedGroupsAndLines) {
  LineageTable t;
  // Lines: the latest 64 are kept.
  for (int i = 0; i < 100; ++i) (void)ingest_lineage(t, sig(1, 0, 0.0f, "T", std::to_string(i)));
  // The earlier signals weigh nothing, so this one alone causes the block, and a block is the
  // answer that exposes the stored lines. Of 101 lines the last 64 remain: 37 to 99, which are 63,
  // plus "last".
  auto out = ingest_lineage(t, sig(1, 0, 1.0f, "T", "last"));
  ASSERT_TRUE(std::holds_alternative<ScanPrevention>(out));
  const auto& lines = std::get<ScanPrevention>(out).rules;
  ASSERT_EQ(lines.size(), kLineageMaxLines);
  EXPECT_EQ(lines.back(), "T:1:last");
  EXPECT_EQ(lines.front(), "T:1:37");

  // Groups: at the bound the least recently signalled group below the block
  // threshold makes room; blocked groups are never evicted.
  for (std::uint32_t k = 2; k <= kLineageMaxGroups; ++k) (void)ingest_lineage(t, sig(k, 0, 0.1f));
  // Group 1 is left over from the line check, so groups 2 up to the bound fill the table exactly
  // without evicting one.
  ASSERT_EQ(t.correlator.entries.size(), kLineageMaxGroups);
  (void)ingest_lineage(t, sig(2, 0, 0.1f));  // group 2 is now the most recent
  (void)ingest_lineage(t, sig(100000, 0, 0.1f));
  EXPECT_EQ(t.correlator.entries.size(), kLineageMaxGroups);
  // Group 1 was signalled longest ago, but its risk of 1.0 protects it.
  EXPECT_TRUE(t.correlator.entries.contains(1));  // blocked
  EXPECT_TRUE(t.correlator.entries.contains(2));
  EXPECT_FALSE(t.correlator.entries.contains(3));  // the oldest below the threshold
  EXPECT_TRUE(t.correlator.entries.contains(100000));

  // With every group blocked there is nothing to evict. The newcomer gets a verdict from its own
  // 0.6 but is not stored, so a later signal of that group could not build on it.
  LineageTable full;
  for (std::uint32_t k = 1; k <= kLineageMaxGroups; ++k) (void)ingest_lineage(full, sig(k, 0, 1.0f));
  auto alone = ingest_lineage(full, sig(999999, 0, 0.6f));
  EXPECT_TRUE(std::holds_alternative<ScanInconclusive>(alone));  // judged on its own
  EXPECT_FALSE(full.correlator.entries.contains(999999));
  EXPECT_EQ(full.correlator.entries.size(), kLineageMaxGroups);
}

TEST(BehaviorCounts, BuiltInRules) {
  struct Case {
    engine::BehaviorObservation c;
    std::string json;
  };
  // A rule adds up its related counts: 2 renames and 1 note drop make 3 hits for ransom-mass. One
  // matching rule scores 0.85, two together 1.0. In the last case UINT32_MAX + 1 has to be summed
  // in 64 bits; in 32 bits it would wrap to 0 and match nothing.
  const Case cases[] = {
      {{.massRename = 2, .noteDrop = 1, .shadowTouch = 0, .beaconCadence = 0, .persistenceWrite = 0, .hiddenProcessTell = 0},
       R"({"verdict":"block","reason":"behavioural prevention","score":0.85,"evidence":["ransom-mass:T1486 hits=3"],"mayExecute":false,"generation":1})"},
      {{.massRename = 0, .noteDrop = 0, .shadowTouch = 0, .beaconCadence = 0, .persistenceWrite = 2, .hiddenProcessTell = 0},
       R"({"verdict":"block","reason":"behavioural prevention","score":0.85,"evidence":["rootkit-hide:T1014 hits=2"],"mayExecute":false,"generation":1})"},
      {{.massRename = 3, .noteDrop = 0, .shadowTouch = 0, .beaconCadence = 4, .persistenceWrite = 0, .hiddenProcessTell = 0},
       R"({"verdict":"block","reason":"behavioural prevention","score":1.0,"evidence":["ransom-mass:T1486 hits=3","botnet-beacon:T1071 hits=4"],"mayExecute":false,"generation":1})"},
      {{.massRename = 0, .noteDrop = 0, .shadowTouch = 0, .beaconCadence = 0, .persistenceWrite = 0, .hiddenProcessTell = 0},
       R"({"verdict":"allow","reason":"","score":0.0,"evidence":[],"mayExecute":true,"generation":1})"},
      // The sum is the arithmetic total: no wrap-around to a small number.
      {{.massRename = UINT32_MAX, .noteDrop = 1, .shadowTouch = 0, .beaconCadence = 0, .persistenceWrite = 0, .hiddenProcessTell = 0},
       R"({"verdict":"block","reason":"behavioural prevention","score":0.85,"evidence":["ransom-mass:T1486 hits=4294967296"],"mayExecute":false,"generation":1})"},
  };
  for (const Case& c : cases) EXPECT_EQ(json::encode(evaluate_behavior_counts(c.c)), c.json);
}

}  // namespace
}  // namespace velk::bridge
