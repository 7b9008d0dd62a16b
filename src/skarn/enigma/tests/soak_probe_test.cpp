// The soak probe on the shared state: one soak run, the suspicion raised and
// one contained check of the synthetic target, which the stub backend fails
// closed.
#include "skarn/enigma/soak_probe.h"

#include <gtest/gtest.h>

#include <mutex>

#include "skarn/enigma/skarn_state.h"
#include "skarn/interrogator/interrogation_table.h"
#include "skarn/interrogator/verdict_history.h"

namespace velk::skarn {
namespace {

TEST(SoakProbe, CountsARunAndOneCheckOfTheSyntheticTarget) {
  const std::size_t history_before = verdict_history().size();
  ::testing::internal::CaptureStderr();
  const SoakProbe p = soak_probe();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(p.soak_runs_before, 0u);
  EXPECT_EQ(p.soak_runs_after, 1u);
  EXPECT_EQ(p.completed_after, p.completed_before + 1);
  EXPECT_EQ(p.blocked_after, p.blocked_before);
  EXPECT_TRUE(p.reported);
  EXPECT_DOUBLE_EQ(p.suspicion_after, p.suspicion_before + 0.54 + 0.05) << "the probe's rise and the check's";
  ASSERT_EQ(verdict_history().size(), history_before + 1);
  EXPECT_EQ(verdict_history().back().duration_ms, 30'000u);
  EXPECT_FALSE(interrogation_active(kSoakTargetPid)) << "the synthetic target is not held";
  SkarnStateHandle h = shared_skarn_state();
  std::lock_guard lock(h->mu);
  EXPECT_TRUE(h->state.suspect_pids.empty());
}

}  // namespace
}  // namespace velk::skarn
