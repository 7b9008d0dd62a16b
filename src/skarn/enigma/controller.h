// The two controller threads: the morph loop and the status writer. The
// resident starts them once (and ignores the answer); they then live as
// long as the resident. Both are off unless the settings have enableCore.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "skarn/enigma/skarn_state.h"

namespace velk::skarn {

inline constexpr std::chrono::milliseconds kStatusWriterPeriod{3000};

// True when the threads run after the call (started now or already
// running); false when the settings fail to load or do not enable the core,
// in which case nothing changes. A start tears the current state down and
// builds a fresh one, writes a first status with running true, then starts
// the morph loop and the status writer.
bool start_skarn_threads();

// Stops both threads, waits for them, and writes the final status
// (running false, no updatedMs). The state stays until the next start.
void stop_skarn_threads();

// The status writer's body: a status every kStatusWriterPeriod (running
// false once halted), the stop noticed within 100 ms; at the end it waits
// for the morph thread, clears the running flag and writes the final status.
void run_enigma_status_writer(std::shared_ptr<std::atomic<bool>> stop, SkarnStateHandle state, std::thread morph);

}  // namespace velk::skarn
