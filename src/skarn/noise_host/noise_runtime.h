// The resident's decoy layer state: one NoiseRuntime per process behind the
// layer's lock (decoy_state_lock), empty until the decoy host starts; the
// flag decoys_running that the behaviour fan-out reads first; the
// classification of confident hits; and the two alert stamps that the
// behaviour rule engine, the resident host loop and the contained checks
// set.
//
// Lock order: the host slot, then the NoiseRuntime lock, then the engine's
// hit queue. classify_resonance takes the NoiseRuntime lock and then the
// behaviour engine's runtime, one after the other, never both.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "skarn/noise/noise_engine.h"
#include "skarn/noise/noise_marker.h"
#include "skarn/resonator/resonator.h"

namespace velk::skarn {

struct NoiseRuntime {
  std::optional<std::uint64_t> last_behaviour_alert_ms;
  std::optional<std::uint64_t> last_integrity_alert_ms;
  std::unique_ptr<noise::NoiseEngine> engine;  // state folder skarn_dir()/"noise"
  SkarnRuntime runtime;
  std::filesystem::path status_path;
  std::map<std::uint32_t, std::uint64_t> pid_cooldown;
};

// The NoiseRuntime slot, locked for as long as this object lives.
class NoiseRuntimeGuard {
 public:
  NoiseRuntimeGuard(std::unique_lock<std::mutex> lock, std::optional<NoiseRuntime>* slot)
      : lock_(std::move(lock)), slot_(slot) {}
  std::optional<NoiseRuntime>& slot() const { return *slot_; }
  NoiseRuntime* get() const { return *slot_ ? &**slot_ : nullptr; }
  NoiseRuntime* operator->() const { return get(); }
  explicit operator bool() const { return get() != nullptr; }
  void unlock() { lock_.unlock(); }

 private:
  std::unique_lock<std::mutex> lock_;
  std::optional<NoiseRuntime>* slot_;
};

// Locks the process's NoiseRuntime slot.
NoiseRuntimeGuard decoy_state_lock();

// Set while the decoy host runs with its NoiseRuntime in place.
std::atomic<bool>& decoys_running();

// A process raises at most one pending resident hit in this time.
inline constexpr std::uint64_t kPidCooldownMs = 600'000;
inline constexpr std::size_t kPidCooldownPrune = 257;
// Hits below this confidence raise no pending resident hit.
inline constexpr double kConfidentHit = 0.6;
inline constexpr std::string_view kResonanceRule = "dravik:deviation";
inline constexpr std::string_view kResonanceFamily = "system-integrity";

// The decoy layer's suspicion at `now_ms`. Caller holds the lock.
double noise_suspicion(const NoiseRuntime& runtime, std::uint64_t now_ms);

// For each confident hit of a process that is not protected and not in its
// cooldown: a protective copy of what the process wrote (the behaviour
// engine's protect_write) and one pending resident hit. Takes the locks
// itself; the caller holds none.
void classify_resonance(const std::vector<ResonanceHit>& hits);

// The time of the last behaviour alert (stamp_shared_state_time) and of the
// last integrity alert (stamp_shared_state_time_alt), set to now when the
// NoiseRuntime exists.
void stamp_shared_state_time();
void stamp_shared_state_time_alt();

// Registers this layer with the behaviour library's fan-out.
void register_decoy_fanout();

}  // namespace velk::skarn
