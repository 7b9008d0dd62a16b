// The self-defence controller's state: one SkarnState per process behind
// one lock (shared_skarn_state), built by skarn_bootstrap from the settings,
// the stop latch and the dissolution audit, with the backends that reach
// processes. The controller threads (controller.h) replace it on each start;
// the status commands and the command line read it.
//
// Lock order: the controller's thread slot, then the state lock, then at
// most one process-wide table of the interrogator (interrogation_table.h)
// at a time. The state lock is never held while sleeping.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "skarn/atavism/morph.h"
#include "skarn/backends/backends.h"
#include "skarn/enigma/settings.h"
#include "skarn/executioner/audit.h"
#include "skarn/executioner/removal.h"
#include "skarn/interrogator/containment.h"
#include "skarn/noise/noise_engine.h"
#include "skarn/noise/noise_marker.h"
#include "skarn/resonator/resonator.h"
#include "velk/mosk/process_control.h"

namespace velk::skarn {

// An operator's override of the controller; nothing in this release sets
// one, and the stop latch removes it.
struct SocOverride {
  std::string reason;
  std::uint64_t set_at_ms = 0;
};

// last_error keeps at most this many bytes (cut at a character boundary).
inline constexpr std::size_t kLastErrorMaxBytes = 256;
// Suspicion from which a morph is due at once.
inline constexpr double kEscalationSuspicion = 0.6;

struct SkarnState {
  // From the settings (the fallback values when they fail).
  std::uint64_t atavism_base_ttl_ms = 60'000;
  std::uint64_t interrogation_max_secs = 30;
  double hostile_confidence_threshold = 0.75;
  std::uint64_t max_concurrent_interrogations = 2;
  NoiseIntensity noise_base_intensity = NoiseIntensity::Low;
  bool executioner_enabled = false;  // the stop latch only ever turns it off
  std::vector<std::string> extra_exempt_images;

  double suspicion = 0.0;          // 0..1
  double suspicion_applied = 0.0;  // last value handed on with the decoy intensity
  bool escalation_pending = false;
  std::uint64_t last_decay_ms = 0;
  std::uint64_t next_morph_due_ms = 0;  // 0: the first morph-loop tick is due
  bool halted = false;                  // the emergency stop has been carried out
  std::optional<std::filesystem::path> latch_path;
  std::optional<std::string> last_error;
  std::optional<SocOverride> soc_override;

  std::unique_ptr<noise::NoiseEngine> noise;  // present while the decoy layer is on; state folder enigma_dir()
  SkarnRuntime runtime;
  AtavismState atavism;
  std::vector<std::uint32_t> suspect_pids;  // processes under watch

  std::shared_ptr<ContainmentBackend> sandbox_backend;
  std::shared_ptr<InjectionBackend> containment_backend;
  std::unique_ptr<RemovalBackend> removal_backend;
  std::shared_ptr<mosk::ProcessControl> suspend_sensor;
  std::unique_ptr<QuarantineForwarder> quarantine_fallback;

  DissolutionAudit audit;
  std::deque<std::uint64_t> dissolutions_succeeded_at;  // Unix ms
  std::deque<std::uint64_t> dissolutions_fallback_at;

  std::uint64_t instance_id = 0;  // marks this state's entries of the interrogation table
  std::uint64_t active_noise_seen = 0;
  std::uint64_t soak_runs = 0;
  std::uint64_t interrogations_completed = 0;
  std::uint64_t interrogations_blocked = 0;
  std::uint64_t rotations_seen = 0;
};

struct SharedSkarnState {
  std::mutex mu;
  SkarnState state;
};
using SkarnStateHandle = std::shared_ptr<SharedSkarnState>;

// The process-wide handle; the first call builds the state (skarn_bootstrap).
SkarnStateHandle shared_skarn_state();

// The process-wide flag that the controller threads run.
std::atomic<bool>& skarn_threads_running();

// A fresh state, in this order: the decoy engine (when the layer is on),
// the settings (on failure the fallback values, process removal off and the
// failure in last_error), the backends, the morph state seeded with the
// clock, a new instance id, the dissolution audit, and the stop latch
// applied (its failure text replaces the settings'). Reads the clock once.
SkarnState skarn_bootstrap();

// Ends a state before it is replaced: releases its watched processes,
// drops its decoy engine (retiring the decoys) and morph state (no morph is
// undone), then resumes every interrogation-table entry of its instance.
void tear_down_skarn_state(SkarnState& state);

// Raises or lowers the suspicion (clamped to 0..1; a delta that is not
// finite changes nothing), sets the decoy intensity from it, and marks an
// escalation from kEscalationSuspicion (never clearing one). Caller holds
// the state lock.
void add_suspicion(SkarnState& state, double delta);

// Replaces last_error, cut to kLastErrorMaxBytes. Caller holds the state lock.
void set_last_error(SkarnState& state, std::string_view text);

// The suspicion of the shared state, read under its lock.
double current_suspicion();

// Reads the stop latch at latch_path and applies it: an untrusted latch
// leaves kLatchUntrustedError in last_error; removal off or an emergency
// stop turn process removal off and drop the override; an emergency stop is
// carried out once (decoys retired, the morph kill switch, watched
// processes released within 2000 ms, the rest kept) and halts the state.
// The latch only ever tightens a state. Caller holds the state lock or owns
// the state.
void apply_stop_latch(SkarnState& state);

}  // namespace velk::skarn
