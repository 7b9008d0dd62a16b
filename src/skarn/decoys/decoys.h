// The decoy layer's shared state as the behaviour host reads it: the flag
// that marks the layer active, the planted decoy objects and the resonance
// tracker behind one lock, the resonance gate and the classification that
// raises a touching process's suspicion.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velk/behavior/fanout.h"

namespace velk::skarn {

enum class NoiseKind : std::uint8_t { RegistryKey, TempFile, FakeRoute, SharedMemory, EnvVar, LocalEndpoint };

// A planted decoy object. Match targets are kept in normalize_slashes form.
struct NoiseObject {
  std::string id;
  NoiseKind kind = NoiseKind::TempFile;
  std::string location;
  std::vector<std::string> match_targets;
  std::uint16_t port = 0;  // LocalEndpoint only
};

// The most recent resonance observations.
inline constexpr std::size_t kResonanceTrackerSize = 512;
// A second touch of the same decoy by the same process within this many
// milliseconds is dropped.
inline constexpr std::uint64_t kResonanceRepeatMs = 2'000;

struct ResonanceTracker {
  std::deque<behavior::ResonanceObservation> recent;
};

inline constexpr std::string_view kResonanceFileAccess = "unusual file access";
inline constexpr std::string_view kResonanceConnection = "unusual connection";
inline constexpr std::string_view kResonanceIntegrity = "system-integrity";

struct ResonanceEvent {
  std::uint32_t pid = 0;
  std::string kind;  // one of the three texts above
  double rise = 0.0;
};

inline constexpr std::size_t kResonanceEventsKept = 512;

struct DecoyState {
  std::vector<NoiseObject> planted;
  ResonanceTracker tracker;
  std::map<std::uint32_t, double> suspicion;  // per touching process
  std::deque<ResonanceEvent> events;          // the latest kResonanceEventsKept
};

// The layer's process-wide state: no decoy state until the resident installs it.
struct DecoyLayerState {
  std::optional<DecoyState> state;
};

// False at start; the resident entry sets it once it has installed the
// layer's state and clears it when the decoy host thread cannot start.
std::atomic<bool>& decoy_layer_active();

class DecoyStateGuard {
 public:
  DecoyStateGuard(std::mutex& mu, DecoyLayerState& s) : lock_(mu), state_(&s) {}
  DecoyLayerState& operator*() const { return *state_; }
  DecoyLayerState* operator->() const { return state_; }

 private:
  std::unique_lock<std::mutex> lock_;
  DecoyLayerState* state_;
};

DecoyStateGuard decoy_state_lock();

// "\" to "/", trailing "/" removed while more than one character remains,
// then Unicode lower case.
std::string normalize_slashes(std::string_view text);

// The resonance gate: drops a touch by this program itself and a repeat of
// the same decoy and process within kResonanceRepeatMs; otherwise weighs the
// touch, records the observation in the tracker and answers it.
std::optional<behavior::ResonanceObservation> is_benign_process(ResonanceTracker& tracker,
                                                                const std::vector<NoiseObject>& planted,
                                                                behavior::DecoyTouch touch, bool is_signed,
                                                                std::string_view signer);

// Under the layer's lock, turns each observation into a resonance event of
// the touching process and raises its suspicion by the weight.
void classify_resonance(std::vector<behavior::ResonanceObservation> observations);

// Registers this layer with the behaviour library's fan-out.
void register_decoy_fanout();

}  // namespace velk::skarn
