// One tick of the morph loop at chosen times, on a state built as the
// controller builds it.
#include "skarn/atavism/morph_loop.h"

#include <gtest/gtest.h>

#include <memory>

#include "../../enigma/tests/noise_layer_on.h"
#include "skarn/enigma/stop_latch.h"
#include "support/clock.h"
#include "skarn/interrogator/interrogation_table.h"

namespace velk::skarn {
namespace {

TEST(MorphLoop, DueDelayFollowsTheLevelAndNeverFallsBelow50) {
  EXPECT_EQ(morph_due_delay(0.0, 60'000), 60'000u);
  EXPECT_EQ(morph_due_delay(0.5, 60'000), 33'000u);
  EXPECT_EQ(morph_due_delay(1.0, 60'000), 6'000u);
  EXPECT_EQ(morph_due_delay(0.3, 0), 50u);
  EXPECT_EQ(morph_due_delay(2.0, 10), 50u);
}

TEST(MorphLoop, ASwitchedOffLayerOnlySchedulesTheNextDueTime) {
  SkarnState s = skarn_bootstrap();
  const std::uint64_t now = 10'000'000;
  s.last_decay_ms = now;
  s.suspicion = 0.5;
  morph_loop_tick(s, now);
  EXPECT_TRUE(s.atavism.log.empty());
  EXPECT_EQ(s.atavism.rotations_total, 0u);
  EXPECT_EQ(s.next_morph_due_ms, now + 33'000);
  // Not due again until then, even with the layer on.
  s.atavism.enabled = true;
  morph_loop_tick(s, now + 1000);
  EXPECT_EQ(s.atavism.rotations_total, 0u);
  // An escalation makes it due at once and is cleared by the rotation.
  s.escalation_pending = true;
  morph_loop_tick(s, now + 2000);
  EXPECT_EQ(s.atavism.rotations_total, 1u);
  EXPECT_EQ(s.rotations_seen, 1u);
  EXPECT_FALSE(s.escalation_pending);
}

TEST(MorphLoop, DecayAndTheDecoyTarget) {
  testing::ScopedNoiseLayer layer;
  SkarnState s = skarn_bootstrap();
  ASSERT_TRUE(s.noise);
  const std::uint64_t now = unix_now_ms();
  s.suspicion = 0.5;
  s.last_decay_ms = now - 10'000;
  morph_loop_tick(s, now);
  EXPECT_NEAR(s.suspicion, 0.4, 1e-12);
  EXPECT_EQ(s.suspicion_applied, s.suspicion);
  EXPECT_EQ(s.noise->intensity, NoiseIntensity::Medium);
  // Ten attempts towards Medium's target; the registry plants fail here.
  EXPECT_EQ(s.noise->next_kind, 10u);
  EXPECT_GE(s.noise->rows.size(), 6u);
  EXPECT_EQ(s.active_noise_seen, s.noise->rows.size());
  // A clock that went back decays nothing.
  s.last_decay_ms = now + 5000;
  const double before = s.suspicion;
  morph_loop_tick(s, now);
  EXPECT_EQ(s.suspicion, before);
}

TEST(MorphLoop, ALatchWrittenLaterHaltsAndAHaltedStateOnlyKeepsItsHolds) {
  testing::ScopedNoiseLayer layer;
  SkarnState s = skarn_bootstrap();
  ASSERT_TRUE(s.noise);
  const std::uint64_t now = unix_now_ms();
  s.suspect_pids = {73001, 73002, 73003};
  record_hold(73001, s.instance_id, now - 70'000, false);  // due
  record_hold(73002, s.instance_id, now, false);           // held for another minute
  morph_loop_tick(s, now);
  EXPECT_FALSE(interrogation_active(73001));
  EXPECT_EQ(s.suspect_pids, (std::vector<std::uint32_t>{73002})) << "released and never-held processes leave";

  ASSERT_TRUE(write_stop_latch(true));
  s.suspicion = 0.9;
  s.last_decay_ms = now;
  morph_loop_tick(s, now + 3000);
  EXPECT_TRUE(s.halted);
  EXPECT_TRUE(s.noise->rows.empty()) << "decoys retired";
  const std::uint64_t attempts = s.noise->next_kind;
  EXPECT_EQ(s.suspicion, 0.9) << "no decay once halted";
  morph_loop_tick(s, now + 6000);
  EXPECT_EQ(s.noise->next_kind, attempts) << "no more decoys once halted";
  tear_down_skarn_state(s);
  EXPECT_FALSE(interrogation_active(73002));
}

}  // namespace
}  // namespace velk::skarn
