/*
 * Runs the decoy layer's background thread. start_noise_host fills the process-wide runtime slot,
 * raises the running flag and launches the thread. Its loop calls noise_host_tick under the
 * runtime lock, then passes the hits to classify_resonance once that lock is free. Within a tick
 * the order matters: expiry, touches, intensity, planting and then the status file, so the file
 * shows the state that the tick left behind.
 */
#include "skarn/noise_host/noise_host.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <system_error>
#include <thread>

#include "support/clock.h"
#include "support/env.h"
#include "velk/platform/thread_name.h"

namespace velk::skarn {
namespace {

// The optional doubles as the "already started" mark; mu is held through a whole start, so two
// callers cannot both launch a thread.
struct HostSlot {
  std::mutex mu;
  std::optional<std::thread> thread;
};

// Never destroyed: the host thread is never joined.
HostSlot& host_slot() {
  static HostSlot* s = new HostSlot;
  return *s;
}

bool set_to_one(const char* variable) { return env_value(variable) == std::optional<std::string>("1"); }

// 0.857 becomes 85.7, rounds to 86 and gives 0.86.
double hundredths(double v) { return std::round(v * 100.0) / 100.0; }

}  // namespace

bool noise_env_toggles() { return !set_to_one(kNoiseEnableVariable) || set_to_one(kNoiseDisableVariable); }

NoiseRuntime make_noise_runtime() {
  return NoiseRuntime{.last_behaviour_alert_ms = std::nullopt,
                      .last_integrity_alert_ms = std::nullopt,
                      .engine = noise::noise_kind_support(noise::noise_runtime_dirs(skarn_dir() / "noise")),
                      .runtime = new_skarn_runtime(),
                      .status_path = noise_status_path(),
                      .pid_cooldown = {}};
}

void start_noise_host() {
  if (noise_env_toggles()) return;
  HostSlot& host = host_slot();
  std::lock_guard lock(host.mu);
  // A repeated call leaves the running host's runtime alone. After a failed launch the optional is
  // still empty, so a later call may try again.
  if (host.thread) return;
  (void)noise::sweep_leftover_decoys();
  // Built before the runtime lock is taken, so the lock covers just the swap.
  NoiseRuntime fresh = make_noise_runtime();
  {
    NoiseRuntimeGuard guard = decoy_state_lock();
    guard.slot().reset();  // a runtime already there retires its decoys
    guard.slot().emplace(std::move(fresh));
  }
  // Raised after the slot is filled, because event threads test this flag before they ask for the
  // runtime.
  decoys_running().exchange(true);
  try {
    host.thread.emplace([] {
      platform::name_this_thread(kNoiseHostThread);
      run_noise_host();
    });
  } catch (const std::system_error&) {
    // Undone in reverse order: the flag drops first, then the runtime goes.
    decoys_running().exchange(false);
    NoiseRuntimeGuard guard = decoy_state_lock();
    guard.slot().reset();
  }
}

std::vector<ResonanceHit> noise_host_tick(NoiseRuntime& rt, std::uint64_t now_ms) {
  noise::NoiseEngine& engine = *rt.engine;
  (void)noise::expire_decoys(engine, now_ms);

  std::vector<ResonanceHit> hits;
  for (const noise::EndpointHit& e : engine.endpoint_hits->drain()) {
    // A queued connection may name a decoy that has no row any more; it is dropped.
    const bool active = std::any_of(engine.rows.begin(), engine.rows.end(),
                                    [&](const noise::Row& r) { return r.object.id == e.noise_id; });
    if (!active) continue;
    DecoyTouch touch{e.noise_id, "", e.at_ms, e.pid, ResonanceAction::Connect};
    if (auto hit = record_resonance(rt.runtime, engine.rows, std::move(touch), false, "")) {
      hits.push_back(std::move(*hit));
    }
  }

  // Computed after the touches above are recorded, so they already count towards this tick's
  // intensity.
  engine.intensity = intensity_for_suspicion(noise_suspicion(rt, now_ms));
  const std::uint64_t target = decoy_target(engine.intensity);
  // This test also keeps the unsigned subtraction below from wrapping. With a target of 4, 3 rows
  // and 2 plants a tick, min(2, 1) plants one.
  if (engine.rows.size() < target) {
    (void)noise::plant_decoys(engine, std::min(noise::plants_per_tick(engine.intensity), target - engine.rows.size()));
  }

  // A failed write only lets the file grow stale; the next tick tries again.
  (void)write_noise_status(rt.status_path, noise_status_of(rt, now_ms));
  return hits;
}

void run_noise_host() {
  for (;;) {
    std::vector<ResonanceHit> hits;
    {
      NoiseRuntimeGuard guard = decoy_state_lock();
      if (guard) hits = noise_host_tick(*guard.get(), unix_now_ms());
    }
    // Called outside the block above because it takes the same non-recursive lock itself.
    classify_resonance(hits);
    for (int i = 0; i < 30; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

NoiseStatus noise_status_of(const NoiseRuntime& rt, std::uint64_t now_ms) {
  const noise::NoiseEngine& engine = *rt.engine;
  NoiseStatus s;
  s.running = true;
  s.mode = "audit";
  s.enforcement = false;
  s.objects_active = engine.rows.size();
  s.max_objects = engine.config.max_active;
  s.disk_bytes = engine.active_bytes();
  for (const ResonanceHit& h : rt.runtime.hits) {
    // A hit aged exactly one hour no longer counts.
    if (age_ms(now_ms, h.ts_ms) < 3'600'000) ++s.resonance_hits_last_hour;
  }
  s.intensity = engine.intensity;
  // Rounded for display; the intensity was chosen from the unrounded value.
  s.suspicion = hundredths(noise_suspicion(rt, now_ms));
  s.kinds = engine.kind_statuses();
  for (auto it = rt.runtime.hits.rbegin(); it != rt.runtime.hits.rend() && s.recent.size() < kRecentSignals; ++it) {
    s.recent.push_back(ResonanceSignal{it->decoy_id, it->pid, it->touch_class, it->ts_ms, it->weight});
  }
  s.updated_ms = now_ms;
  return s;
}

}  // namespace velk::skarn
