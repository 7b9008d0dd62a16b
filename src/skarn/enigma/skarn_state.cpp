/*
 * Builds, shares, updates and retires the controller's state. The first request for the shared
 * handle runs the bootstrap, which fills a state from the settings and backends and applies the
 * stop latch last. Later latch readings take the same route, so an emergency stop behaves alike at
 * start and while running. Functions that are handed a state take no lock themselves; the caller
 * must hold it or own the state.
 */
#include "skarn/enigma/skarn_state.h"

#include <cmath>

#include <velk/platform/process_identity.h>

#include "skarn/enigma/stop_latch.h"
#include "skarn/interrogator/interrogation_table.h"
#include "skarn/noise_host/noise_host.h"
#include "support/clock.h"
#include "velk/base/text.h"

namespace velk::skarn {
namespace {

// Hands out instance ids. fetch_add returns the value before the increment, so the first state
// built gets id 0 and the next gets 1, even when two are built at once.
std::atomic<std::uint64_t>& bootstrap_counter() {
  static std::atomic<std::uint64_t> counter{0};
  return counter;
}

// The emergency stop's budget for releasing watched processes.
constexpr std::uint64_t kReleaseBudgetMs = 2000;

void carry_out_emergency_stop(SkarnState& state) {
  const std::uint64_t started = unix_now_ms();
  if (state.noise) (void)noise::retire_all_decoys(*state.noise);
  kill_switch(state.atavism);
  state.executioner_enabled = false;
  state.soc_override.reset();
  // The list is moved out and cleared because a moved-from vector has unspecified contents; the
  // loop then puts back just the processes it could not release.
  std::vector<std::uint32_t> watched = std::move(state.suspect_pids);
  state.suspect_pids.clear();
  for (std::uint32_t pid : watched) {
    const std::uint64_t now = unix_now_ms();
    // If the clock steps back, the unsigned difference would wrap to a huge number and use up the
    // budget at once, so it counts as 0.
    const std::uint64_t spent = now >= started ? now - started : 0;
    // The tests run left to right: once the budget is spent, or with no backend, the process is
    // kept without a release call. Started at 10'000, a turn at 11'999 still tries, one at 12'000
    // does not.
    if (spent >= kReleaseBudgetMs || !state.sandbox_backend ||
        !release_held_process(*state.sandbox_backend, state.instance_id, pid, now)) {
      state.suspect_pids.push_back(pid);
    }
  }
  state.halted = true;
}

}  // namespace

std::atomic<bool>& skarn_threads_running() {
  static std::atomic<bool> running{false};
  return running;
}

SkarnStateHandle shared_skarn_state() {
  // Never destroyed: the controller threads may still hold it at exit.
  static SkarnStateHandle* handle = [] {
    // Static initialisation runs this once, even with concurrent first callers. The bootstrap must
    // therefore not call shared_skarn_state itself, as re-entering the initialisation is
    // undefined.
    auto h = std::make_shared<SharedSkarnState>();
    h->state = skarn_bootstrap();
    return new SkarnStateHandle(std::move(h));
  }();
  return *handle;
}

SkarnState skarn_bootstrap() {
  SkarnState s;
  std::optional<noise::NoiseConfig> noise_config;
  if (!noise_env_toggles()) noise_config = noise::noise_runtime_dirs(enigma_dir());

  Result<EnigmaSettings> settings = load_enigma_settings();
  const EnigmaSettings values = settings ? *settings : EnigmaSettings{};
  s.atavism_base_ttl_ms = values.atavism_base_ttl_ms;
  s.interrogation_max_secs = values.interrogation_max_secs;
  s.hostile_confidence_threshold = values.hostile_confidence_threshold;
  s.max_concurrent_interrogations = values.max_concurrent_interrogations;
  s.noise_base_intensity = values.noise_base_intensity;
  // Failed settings leave removal off whatever the fallback value says.
  s.executioner_enabled = settings && values.enable_executioner;
  s.extra_exempt_images = values.extra_exempt_images;

  // The platform's backends: on Windows all of them stubs.
  auto stub = std::make_shared<PlatformStubBackend>("windows");
  s.sandbox_backend = stub;
  s.containment_backend = stub;
  s.removal_backend = std::make_unique<WindowsRemovalBackend>();
  s.suspend_sensor = std::make_shared<mosk::UnsupportedPlatformSensor>();
  s.quarantine_fallback = std::make_unique<QuarantineForwarder>();

  const std::uint64_t now = unix_now_ms();
  if (noise_config) {
    s.noise = noise::noise_kind_support(std::move(*noise_config));
    s.noise->intensity = s.noise_base_intensity;
  }
  s.atavism = make_atavism_state(now);
  s.runtime = new_skarn_runtime();
  s.instance_id = bootstrap_counter().fetch_add(1);
  s.last_decay_ms = now;
  s.audit = load_dissolution_audit();
  if (!settings) {
    set_last_error(s, settings.error());
    s.executioner_enabled = false;
  }
  // The latch comes last because an emergency stop acts on the decoy engine, morph state and
  // backend set above; applied earlier, its effects would be overwritten. The path must be set
  // first, or applying does nothing.
  s.latch_path = stop_latch_path();
  apply_stop_latch(s);
  return s;
}

void tear_down_skarn_state(SkarnState& state) {
  const std::uint64_t now = unix_now_ms();
  std::vector<std::uint32_t> watched = std::move(state.suspect_pids);
  state.suspect_pids.clear();
  if (state.sandbox_backend) {
    for (std::uint32_t pid : watched) (void)release_held_process(*state.sandbox_backend, state.instance_id, pid, now);
  }
  state.noise.reset();
  state.runtime = new_skarn_runtime();
  state.atavism = AtavismState{};
  // Matches on the instance id, so it must run while the state still carries its own.
  if (state.sandbox_backend) resume_instance_holds(*state.sandbox_backend, state.instance_id);
}

void add_suspicion(SkarnState& state, double delta) {
  // std::clamp passes NaN through, and a NaN would then stay in the suspicion for good.
  if (!std::isfinite(delta)) return;
  // From 0.2, a delta of 0.54 gives 0.74, which also marks an escalation; from 0.9 it stops at
  // 1.0.
  const double v = std::clamp(state.suspicion + delta, 0.0, 1.0);
  state.suspicion = v;
  if (state.noise) state.noise->intensity = intensity_for_suspicion(v);
  if (v >= kEscalationSuspicion) state.escalation_pending = true;
  state.suspicion_applied = v;
}

void set_last_error(SkarnState& state, std::string_view text) {
  state.last_error = std::string(cut_at_char_boundary(text, kLastErrorMaxBytes));
}

// Takes the state lock, which is not recursive, so a caller already holding it must not call this.
double current_suspicion() {
  SkarnStateHandle h = shared_skarn_state();
  std::lock_guard lock(h->mu);
  return h->state.suspicion;
}

void apply_stop_latch(SkarnState& state) {
  if (!state.latch_path) return;
  const LatchReading reading = load_stop_latch(*state.latch_path);
  if (reading.error) set_last_error(state, kLatchUntrustedError);
  // An untrusted reading has removal off but no emergency stop, so it gets this far and does not
  // halt the state.
  if (reading.executioner_disabled || reading.emergency_stop) {
    state.executioner_enabled = false;
    state.soc_override.reset();
  }
  if (reading.emergency_stop && !state.halted) carry_out_emergency_stop(state);
}

}  // namespace velk::skarn
