/*
 * Runs the morph loop and the status writer on two threads that share one state. The writer owns
 * the morph thread's handle, so joining the writer waits for both. One mutex keeps starts and
 * stops apart, a shared flag asks the threads to end, and a second flag tells whether they run.
 * Periodic statuses are copied under the state's lock and written after it is released.
 */
#include "skarn/enigma/controller.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <system_error>

#include "skarn/atavism/morph_loop.h"
#include "skarn/enigma/enigma_status.h"
#include "support/clock.h"

namespace velk::skarn {
namespace {

constexpr std::chrono::milliseconds kStopCheck{100};

// The writer thread's join handle. Never destroyed: a resident's threads
// run until the process ends.
struct ThreadSlot {
  std::mutex mu;
  std::optional<std::thread> writer;
};

// Destroying a std::thread that is still joinable would call std::terminate, hence a slot that
// outlives static destruction.
ThreadSlot& thread_slot() {
  static ThreadSlot* slot = new ThreadSlot;
  return *slot;
}

const std::shared_ptr<std::atomic<bool>>& stop_flag() {
  static auto* flag = new std::shared_ptr<std::atomic<bool>>(std::make_shared<std::atomic<bool>>(false));
  return *flag;
}

template <class F>
std::thread start_thread(F body) {
  try {
    return std::thread(std::move(body));
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "VELK: the self-defence threads could not start: %s\n", e.what());
    std::abort();
  }
}

}  // namespace

bool start_skarn_threads() {
  Result<EnigmaSettings> settings = load_enigma_settings();
  if (!settings || !settings->enable_core) return false;

  ThreadSlot& slot = thread_slot();
  std::lock_guard slot_lock(slot.mu);
  std::atomic<bool>& running = skarn_threads_running();
  // Both are needed: a writer that ended by itself clears the running flag but leaves a handle
  // that still has to be joined below.
  if (running.load() && slot.writer) return true;

  // The flag is reused by each start, so the old threads must be joined before it is cleared
  // again; otherwise they could miss the stop and carry on beside the new ones.
  stop_flag()->store(true);
  if (slot.writer) {
    slot.writer->join();
    slot.writer.reset();
  }
  running.store(false);

  SkarnStateHandle state = shared_skarn_state();
  {
    std::lock_guard lock(state->mu);
    tear_down_skarn_state(state->state);
    state->state = skarn_bootstrap();
  }
  stop_flag()->store(false);
  running.store(true);

  EnigmaStatus first;
  {
    std::lock_guard lock(state->mu);
    first = enigma_status_from_state(state->state, unix_now_ms());
    first.running = true;
    first.updated_ms = unix_now_ms();
  }
  write_enigma_status(first);

  std::thread morph = start_thread([stop = stop_flag(), state] { run_morph_loop(stop, state); });
  // The lambda is mutable because the captured morph handle is moved out of it.
  slot.writer = start_thread([stop = stop_flag(), state, morph = std::move(morph)]() mutable {
    run_enigma_status_writer(stop, state, std::move(morph));
  });
  return true;
}

void stop_skarn_threads() {
  ThreadSlot& slot = thread_slot();
  std::lock_guard slot_lock(slot.mu);
  stop_flag()->store(true);
  if (slot.writer) {
    slot.writer->join();
    slot.writer.reset();
  }
  skarn_threads_running().store(false);
  write_final_enigma_status();
}

void run_enigma_status_writer(std::shared_ptr<std::atomic<bool>> stop, SkarnStateHandle state, std::thread morph) {
  while (!stop->load()) {
    EnigmaStatus s;
    {
      std::lock_guard lock(state->mu);
      s = enigma_status_from_state(state->state, unix_now_ms());
      s.running = !state->state.halted && skarn_threads_running().load();
      s.updated_ms = unix_now_ms();
    }
    write_enigma_status(s);
    // Waits in steps of 100 ms with the state unlocked, so a stop need not wait out the full 3000
    // ms.
    for (auto waited = std::chrono::milliseconds(0); waited < kStatusWriterPeriod && !stop->load();
         waited += kStopCheck) {
      std::this_thread::sleep_for(kStopCheck);
    }
  }
  // The morph loop must have ended before the final status is written.
  if (morph.joinable()) morph.join();
  skarn_threads_running().store(false);
  write_final_enigma_status();
}

}  // namespace velk::skarn
