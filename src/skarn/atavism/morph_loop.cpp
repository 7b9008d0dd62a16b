/*
 * Runs a periodic tick over the shared state until a stop flag is set. A tick first releases holds
 * that are due, then lowers the suspicion level by the time passed, and that level sets the number
 * of decoys, the choice of profile and the wait until the next rotation. The tick does not lock;
 * the loop holds the state's mutex around it.
 */
#include "skarn/atavism/morph_loop.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

#include "skarn/interrogator/interrogation_table.h"
#include "support/clock.h"

namespace velk::skarn {
namespace {

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::chrono::milliseconds kStopCheck{100};

bool watched(const SkarnState& state, std::uint32_t pid) {
  return std::find(state.suspect_pids.begin(), state.suspect_pids.end(), pid) != state.suspect_pids.end();
}

}  // namespace

std::uint64_t morph_due_delay(double level, std::uint64_t base_ttl_ms) {
  // More suspicion means a shorter wait: with a base of 1000 ms, level 0 gives 1000, level 0.6
  // gives 460 and level 1 gives 100. The result is never below 50 ms.
  const double d = std::round((1.0 - std::clamp(0.9 * level, 0.0, 1.0)) * static_cast<double>(base_ttl_ms));
  std::uint64_t delay = 0;
  // The negated test also catches NaN. The next bound is 2^64; converting a double that large to
  // the integer type would be undefined, so it is capped instead.
  if (!(d > 0.0)) {
    delay = 0;
  } else if (d >= 18446744073709551616.0) {
    delay = kMaxU64;
  } else {
    delay = static_cast<std::uint64_t>(d);
  }
  return std::max<std::uint64_t>(delay, 50);
}

void morph_loop_tick(SkarnState& state, std::uint64_t now) {
  apply_stop_latch(state);

  // Holds whose time has come, of the processes under watch.
  if (state.sandbox_backend) {
    for (const InterrogationEntry& e : snapshot_interrogation_table()) {
      if (e.next_attempt_ms <= now && watched(state, e.pid)) {
        (void)release_held_process(*state.sandbox_backend, state.instance_id, e.pid, now);
      }
    }
  }
  std::erase_if(state.suspect_pids, [](std::uint32_t pid) { return !interrogation_active(pid); });
  // Checked only after the releases above, so a halted state still lets go of held processes.
  if (state.halted) return;

  // A clock that has stepped back counts as no time passed, so suspicion cannot rise through a
  // wrapped difference.
  const std::uint64_t elapsed = now >= state.last_decay_ms ? now - state.last_decay_ms : 0;
  state.last_decay_ms = now;
  state.suspicion = std::clamp(
      state.suspicion - kSuspicionDecayPerSecond * static_cast<double>(elapsed) / 1000.0, 0.0, 1.0);

  if (state.noise) {
    const NoiseIntensity intensity = intensity_for_suspicion(state.suspicion);
    state.noise->intensity = intensity;
    state.suspicion_applied = state.suspicion;
    const std::uint64_t target = decoy_target(intensity);
    const std::uint64_t active = state.noise->rows.size();
    // Only the shortfall is planted: a target of 5 with 3 active adds 2. A surplus is not removed
    // here.
    if (active < target) (void)noise::plant_decoys(*state.noise, target - active);
    state.active_noise_seen = state.noise->rows.size();
  } else {
    state.suspicion_applied = state.suspicion;
    state.active_noise_seen = 0;
  }

  // The pending flag is cleared only by a rotation that took place, so after a refused one the
  // next tick enters this block again without waiting for the due time.
  if (state.escalation_pending || now >= state.next_morph_due_ms) {
    double level = state.suspicion;
    if (rotate_profile(state.atavism, now, level)) {
      state.rotations_seen = state.atavism.rotations_total;
      state.escalation_pending = false;
      level = state.suspicion;
    }
    const std::uint64_t delay = morph_due_delay(level, state.atavism_base_ttl_ms);
    // Saturates at the largest value, since a wrapped sum would be due at once.
    state.next_morph_due_ms = now > kMaxU64 - delay ? kMaxU64 : now + delay;
    restore_expired_morphs(state.atavism, now);
  }

  if (state.noise) (void)noise::expire_decoys(*state.noise, unix_now_ms());
}

void run_morph_loop(std::shared_ptr<std::atomic<bool>> stop, SkarnStateHandle state) {
  while (!stop->load()) {
    {
      // Released before the wait below, so other threads can reach the state between ticks.
      std::lock_guard lock(state->mu);
      morph_loop_tick(state->state, unix_now_ms());
    }
    // Sleeps in short slices so that a stop request is noticed within about 100 ms instead of
    // after the whole period.
    for (auto waited = std::chrono::milliseconds(0); waited < kMorphLoopPeriod && !stop->load();
         waited += kStopCheck) {
      std::this_thread::sleep_for(kStopCheck);
    }
  }
}

}  // namespace velk::skarn
