// The resident's decoy host: the thread "velk-noise" that every 3 seconds
// expires old decoys, turns connections to the loopback decoys into touches,
// sets the decoy intensity from the layer's suspicion, plants towards the
// intensity's target and writes "noise-status.json". Off unless
// VELK_NOISE_ENABLE is exactly "1" (and VELK_NOISE_DISABLE is not).
#pragma once

#include <cstdint>
#include <vector>

#include "skarn/noise_host/noise_runtime.h"
#include "skarn/noise_host/noise_status.h"

namespace velk::skarn {

inline constexpr const char* kNoiseHostThread = "velk-noise";
inline constexpr const char* kNoiseEnableVariable = "VELK_NOISE_ENABLE";
inline constexpr const char* kNoiseDisableVariable = "VELK_NOISE_DISABLE";

// True when the decoy layer must stay off.
bool noise_env_toggles();

// Starts the decoy host once per process (when the layer is switched on):
// sweeps the leftovers of ended processes, puts a fresh NoiseRuntime in
// place, sets decoys_running and starts "velk-noise". A thread that cannot
// start leaves the layer off.
void start_noise_host();

// The body of "velk-noise"; never returns.
[[noreturn]] void run_noise_host();

// Steps 2 to 8 of one tick at `now_ms` with the runtime locked: expiry, the
// loopback connections, the intensity, the plants and the status file.
// Gives the hits of the connections for classify_resonance.
std::vector<ResonanceHit> noise_host_tick(NoiseRuntime& runtime, std::uint64_t now_ms);

// The status the host writes for the runtime at `now_ms`.
NoiseStatus noise_status_of(const NoiseRuntime& runtime, std::uint64_t now_ms);

// A new runtime for the resident: its engine in skarn_dir()/"noise", the
// status file in skarn_dir().
NoiseRuntime make_noise_runtime();

}  // namespace velk::skarn
