/*
 * Checks the claim chosen for all four flag pairs: without readiness, the second argument, the
 * claim is incomplete whatever the first says.
 */
#include "bridge/os_boundary/capability_matrix.h"

#include <gtest/gtest.h>

namespace velk::bridge {
namespace {

TEST(PostureClaim, ReadinessDecidesFirstThenPreExec) {
  EXPECT_EQ(posture_claim(true, true), kClaimPreExecReady);
  EXPECT_EQ(posture_claim(false, true), kClaimUserModeReady);
  EXPECT_EQ(posture_claim(true, false), kClaimIncomplete);
  EXPECT_EQ(posture_claim(false, false), kClaimIncomplete);
}

}  // namespace
}  // namespace velk::bridge
