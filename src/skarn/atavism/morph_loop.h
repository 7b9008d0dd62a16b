// The morph loop: the controller thread that, every 3 seconds, does the
// periodic work of the whole controller state: it applies the stop latch,
// releases held processes whose time has come, decays the suspicion, keeps
// the controller's decoys at their target count, rotates the morph profile
// when one is due and restores expired morphs, and retires expired decoys.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "skarn/enigma/skarn_state.h"

namespace velk::skarn {

inline constexpr std::chrono::milliseconds kMorphLoopPeriod{3000};
// The suspicion falls by this much per second.
inline constexpr double kSuspicionDecayPerSecond = 0.01;

// The wait until the next rotation: (1 - clamp(0.9 x level, 0, 1)) x base,
// rounded (halves away from zero), at least 50 ms.
std::uint64_t morph_due_delay(double level, std::uint64_t base_ttl_ms);

// One tick's work at `now`. Caller holds the state lock.
void morph_loop_tick(SkarnState& state, std::uint64_t now);

// The thread body: a tick, then a pause of kMorphLoopPeriod, until `stop`
// is set (noticed at the top of every tick and every 100 ms of the pause).
void run_morph_loop(std::shared_ptr<std::atomic<bool>> stop, SkarnStateHandle state);

}  // namespace velk::skarn
