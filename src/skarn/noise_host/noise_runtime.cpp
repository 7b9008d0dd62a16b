/*
 * Keeps the process's single decoy runtime behind a mutex and offers it to the behaviour library.
 * Layer is the way in: active reads an atomic flag, and lock_state hands out a LockedRuntime that
 * holds the mutex while decoys are read and touches recorded. The resulting hits go to
 * classify_resonance, which takes the mutex itself, so the LockedRuntime must be gone by then. The
 * alert stamps set here feed noise_suspicion, from which the host derives its intensity.
 */
#include "skarn/noise_host/noise_runtime.h"

#include <string>

#include "protection/resident/pending_hits/pending_hits.h"
#include "support/clock.h"
#include "support/paths.h"
#include "velk/base/paths.h"
#include "velk/mosk/runtime.h"
#include "velk/mosk/write_cache.h"
#include "velk/platform/file_ops.h"

namespace velk::skarn {
namespace {

struct Slot {
  std::mutex mu;
  std::optional<NoiseRuntime> runtime;
};

// Never destroyed: the host thread and the behaviour threads may still use
// it while the process ends.
Slot& slot() {
  static Slot* s = new Slot;
  return *s;
}

// The behaviour library names the kinds in the order of their tags.
behavior::DecoyKind view_kind(const noise::NoiseKind& kind) { return static_cast<behavior::DecoyKind>(kind.tag()); }

// Kinds other than the local endpoint have no port and give 0.
std::uint16_t port_of(const noise::NoiseKind& kind) {
  const auto* endpoint = std::get_if<noise::LocalEndpointDecoy>(&kind);
  return endpoint ? endpoint->port : 0;
}

// The mutex stays locked until this object is destroyed. lock_state builds it just from a guard
// that holds a runtime, so the methods dereference guard_ without a test.
class LockedRuntime final : public behavior::LockedDecoyState {
 public:
  explicit LockedRuntime(NoiseRuntimeGuard guard) : guard_(std::move(guard)) {}

  std::size_t decoy_count() const override { return guard_->engine->rows.size(); }
  // The index must be below decoy_count(), read under this same lock; it is not checked here.
  behavior::DecoyView decoy(std::size_t index) const override {
    const noise::Row& r = guard_->engine->rows[index];
    return behavior::DecoyView{r.object.id, view_kind(r.object.kind), r.locator, r.keys, port_of(r.object.kind)};
  }
  std::optional<ResonanceHit> record_resonance(DecoyTouch touch, bool is_signed, std::string_view signer) override {
    // The qualifier is needed: inside the class the plain name finds this three-argument member.
    return skarn::record_resonance(guard_->runtime, guard_->engine->rows, std::move(touch), is_signed, signer);
  }

 private:
  NoiseRuntimeGuard guard_;
};

class Layer final : public behavior::DecoyLayerAccess {
 public:
  // Answers without the mutex, so an event does not wait for a tick just to learn that the layer
  // is off.
  bool active() const override { return decoys_running().load(std::memory_order_acquire); }
  std::unique_ptr<behavior::LockedDecoyState> lock_state() override {
    NoiseRuntimeGuard guard = decoy_state_lock();
    // The flag and the slot change separately, so the slot can be empty even after active() said
    // true.
    if (!guard) return nullptr;
    return std::make_unique<LockedRuntime>(std::move(guard));
  }
  std::string normalize_slashes(std::string_view text) const override { return noise::normalize_slashes(text); }
  std::optional<std::string> canonical_folder(std::string_view folder) const override {
    std::filesystem::path out;
    // The call yields an error code, so a true condition means failure.
    if (platform::canonical_path(utf8_path(folder), out)) return std::nullopt;
    return path_utf8(out);
  }
  void classify_resonance(std::vector<ResonanceHit> hits) override { skarn::classify_resonance(hits); }
};

// The member pointer selects which alert time to set, so both stamps share one locked body.
void stamp(std::optional<std::uint64_t> NoiseRuntime::*field) {
  NoiseRuntimeGuard guard = decoy_state_lock();
  if (guard) (*guard.get()).*field = unix_now_ms();
}

}  // namespace

// Blocks until the mutex is free. The mutex is not recursive, so a thread that still holds a guard
// must not call this again. The slot may be empty; callers test the guard.
NoiseRuntimeGuard decoy_state_lock() {
  Slot& s = slot();
  return NoiseRuntimeGuard(std::unique_lock(s.mu), &s.runtime);
}

std::atomic<bool>& decoys_running() {
  static std::atomic<bool> flag{false};
  return flag;
}

double noise_suspicion(const NoiseRuntime& runtime, std::uint64_t now_ms) {
  return resonance_suspicion(runtime.runtime, {runtime.last_behaviour_alert_ms, runtime.last_integrity_alert_ms},
                             now_ms);
}

void classify_resonance(const std::vector<ResonanceHit>& hits) {
  for (const ResonanceHit& hit : hits) {
    {
      // Locked anew for each hit and released before the behaviour engine's lock and the queue
      // write below.
      NoiseRuntimeGuard guard = decoy_state_lock();
      if (!guard) continue;
      NoiseRuntime& rt = *guard.get();
      // A weight of exactly kConfidentHit passes.
      if (hit.pid == 0 || hit.weight < kConfidentHit || rt.runtime.protected_pids.contains(hit.pid)) continue;
      // After a hit at time t, one at t + 540,000 is refused and one at t + 600,000 passes. A
      // refused hit does not store its time, so it cannot prolong the cooldown.
      if (auto last = rt.pid_cooldown.find(hit.pid);
          last != rt.pid_cooldown.end() && age_ms(hit.ts_ms, last->second) < kPidCooldownMs) {
        continue;
      }
      rt.pid_cooldown.insert_or_assign(hit.pid, hit.ts_ms);
      if (rt.pid_cooldown.size() >= kPidCooldownPrune) {
        // The clamp prevents unsigned wrap-around: at 500,000 ms the floor is 0, at 700,000 it is
        // 100,000. The entry just stored is never below the floor and stays.
        const std::uint64_t floor = hit.ts_ms >= kPidCooldownMs ? hit.ts_ms - kPidCooldownMs : 0;
        std::erase_if(rt.pid_cooldown, [&](const auto& kv) { return kv.second < floor; });
      }
    }
    {
      mosk::MoskRuntimeGuard engine = mosk::mosk_runtime();
      // Without a behaviour engine the protective copy is skipped, but the pending hit is still
      // queued.
      if (engine) mosk::protect_write(*engine.get(), hit.pid, hit.ts_ms);
    }
    const std::string reason =
        hit.touch_class == ResonanceAction::Connect ? "unusual connection" : "unusual file access";
    (void)pending_hit_append(paths::resident_runtime_folder(),
                             PendingResidentHit{.path = "process " + std::to_string(hit.pid) + " (" + reason + ")",
                                                .rule = std::string(kResonanceRule),
                                                .family = std::string(kResonanceFamily),
                                                .rule_author = std::nullopt,
                                                .detected_at = now_rfc3339_exact()});
  }
}

void stamp_shared_state_time() { stamp(&NoiseRuntime::last_behaviour_alert_ms); }
void stamp_shared_state_time_alt() { stamp(&NoiseRuntime::last_integrity_alert_ms); }

void register_decoy_fanout() {
  // One object for the life of the process, never deleted, so the registered pointer stays valid
  // for late events.
  static Layer* layer = new Layer;
  behavior::register_decoy_layer(layer);
}

}  // namespace velk::skarn
