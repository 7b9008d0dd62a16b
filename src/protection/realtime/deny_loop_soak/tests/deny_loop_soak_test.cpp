/*
 * Checks the soak's bounds, its percentile index and the counts that follow from the iteration
 * number. The latencies vary from run to run, so they are only compared with each other.
 */
#include "protection/realtime/deny_loop_soak/deny_loop_soak.h"

#include <gtest/gtest.h>

#include <optional>

namespace velk::realtime {
namespace {

TEST(DenyLoopSoak, IterationCountDefaultsAndBounds) {
  EXPECT_EQ(deny_soak_iterations(std::nullopt), 2000u);
  EXPECT_EQ(deny_soak_iterations(0), 1u);
  EXPECT_EQ(deny_soak_iterations(7), 7u);
  EXPECT_EQ(deny_soak_iterations(50000), 50000u);
  EXPECT_EQ(deny_soak_iterations(60000), 50000u);
}

TEST(DenyLoopSoak, P99IndexIsTheFloorCappedAtTheLast) {
  EXPECT_EQ(p99_index(1), 0u);
  EXPECT_EQ(p99_index(100), 99u);
  // 2000 * 0.99 is 1980, so 19 latencies lie above the one that is reported.
  EXPECT_EQ(p99_index(2000), 1980u);
  EXPECT_EQ(p99_index(50000), 49500u);
}

TEST(DenyLoopSoak, CountsFollowFromTheIterationCount) {
  struct Case {
    std::optional<std::uint32_t> n;
    std::uint32_t runs, allows, denies, bypass;
  };
  // Each full round of four turns gives 2 allows, 2 denies and 1 bypass, so 2000 turns are 500
  // rounds: 1000, 1000 and 500. Two turns stop after the bypass and the block: 1, 1 and 1.
  for (const Case c : {Case{0, 1, 1, 0, 1}, Case{2, 2, 1, 1, 1}, Case{5, 5, 3, 2, 2}, Case{std::nullopt, 2000, 1000, 1000, 500},
                       Case{60000, 50000, 25000, 25000, 12500}}) {
    const DenyDecisionSoak s = deny_decision_soak(c.n);
    EXPECT_EQ(s.n, c.runs);
    EXPECT_EQ(s.allowCount, c.allows);
    EXPECT_EQ(s.denyCount, c.denies);
    EXPECT_EQ(s.selfBypassAllows, c.bypass);
    EXPECT_FALSE(s.claimsLiveKernelLoop);
    EXPECT_TRUE(s.zeroDilution);
    // A single turn lies inside the whole run. Equality is accepted because a coarse clock may
    // give the same reading for both.
    EXPECT_GE(s.wallMs, s.p99Ms);
    EXPECT_EQ(s.statement, "Decision-path soak n=" + std::to_string(c.runs) +
                               ": Block/Unknown\u2192DENY, Allow\u2192ALLOW, self-bypass modelled; live kernel "
                               "FAN_DENY loop NOT claimed.");
  }
}

}  // namespace
}  // namespace velk::realtime
