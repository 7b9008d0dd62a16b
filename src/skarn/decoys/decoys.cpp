/*
 * Keeps one process-wide decoy state behind a mutex and offers it to the behaviour library through
 * the Layer object that register_decoy_fanout hands over. A caller gets a view from lock_state
 * that holds the lock for as long as it lives, reads the decoys and puts touches through the gate,
 * which uses the tracker. The resulting observations go to classify_resonance, which fills the
 * events and the suspicion. That step takes the same lock again, so the view must be gone by then.
 * Without an installed state there is no view, and observations are dropped.
 */
#include "skarn/decoys/decoys.h"

#include <cmath>
#include <filesystem>
#include <memory>
#include <system_error>

#include "velk/base/paths.h"
#include "velk/base/text.h"
#include "velk/platform/process_identity.h"

namespace velk::skarn {
namespace {

std::mutex g_mu;
DecoyLayerState g_state;

// Indexed by the numeric value of TouchClass, so the order must follow that enum: a write weighs
// 0.85, a connect 0.6.
constexpr double kClassWeights[] = {0.2, 0.5, 0.9, 0.85, 0.95, 0.6};

behavior::DecoyKind view_kind(NoiseKind k) {
  switch (k) {
    case NoiseKind::RegistryKey: return behavior::DecoyKind::RegistryKey;
    case NoiseKind::TempFile: return behavior::DecoyKind::TempFile;
    case NoiseKind::FakeRoute: return behavior::DecoyKind::FakeRoute;
    case NoiseKind::SharedMemory: return behavior::DecoyKind::SharedMemory;
    case NoiseKind::EnvVar: return behavior::DecoyKind::EnvVar;
    case NoiseKind::LocalEndpoint: return behavior::DecoyKind::LocalEndpoint;
  }
  return behavior::DecoyKind::FakeRoute;
}

class LockedState final : public behavior::LockedDecoyState {
 public:
  // guard_ is declared before state_ and so is filled first; state_ then points into the locked
  // state, which lock_state has already found to exist.
  LockedState(DecoyStateGuard guard) : guard_(std::move(guard)), state_(&*guard_->state) {}

  std::size_t decoy_count() const override { return state_->planted.size(); }
  behavior::DecoyView decoy(std::size_t index) const override {
    const NoiseObject& o = state_->planted[index];
    return behavior::DecoyView{o.id, view_kind(o.kind), o.location, o.match_targets, o.port};
  }
  std::optional<behavior::ResonanceObservation> is_benign_process(behavior::DecoyTouch touch, bool is_signed,
                                                                  std::string_view signer) override {
    return skarn::is_benign_process(state_->tracker, state_->planted, std::move(touch), is_signed, signer);
  }

 private:
  DecoyStateGuard guard_;
  DecoyState* state_;
};

class Layer final : public behavior::DecoyLayerAccess {
 public:
  bool active() const override { return decoy_layer_active().load(std::memory_order_acquire); }
  std::unique_ptr<behavior::LockedDecoyState> lock_state() override {
    DecoyStateGuard guard = decoy_state_lock();
    if (!guard->state) return nullptr;
    return std::make_unique<LockedState>(std::move(guard));
  }
  std::string normalize_slashes(std::string_view text) const override { return skarn::normalize_slashes(text); }
  std::optional<std::string> canonical_folder(std::string_view folder) const override {
    std::error_code ec;
    const auto p = std::filesystem::canonical(utf8_path(folder), ec);
    if (ec) return std::nullopt;
    return p.string();
  }
  void classify_resonance(std::vector<behavior::ResonanceObservation> observations) override {
    skarn::classify_resonance(std::move(observations));
  }
};

// A write counts as an integrity matter only when its decoy is a planted registry key. A write to
// another kind, or to an id no longer planted, falls through to file access. The caller must hold
// the layer's lock.
std::string_view resonance_kind(const DecoyState& s, const behavior::ResonanceObservation& o) {
  if (o.touch_class == behavior::TouchClass::Connect) return kResonanceConnection;
  if (o.touch_class == behavior::TouchClass::Write) {
    for (const NoiseObject& n : s.planted) {
      if (n.id == o.decoy_id && n.kind == NoiseKind::RegistryKey) return kResonanceIntegrity;
    }
  }
  return kResonanceFileAccess;
}

}  // namespace

std::atomic<bool>& decoy_layer_active() {
  static std::atomic<bool> flag{false};
  return flag;
}

DecoyStateGuard decoy_state_lock() { return DecoyStateGuard(g_mu, g_state); }

std::string normalize_slashes(std::string_view text) {
  std::string s(text);
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return to_lower_full(s);
}

std::optional<behavior::ResonanceObservation> is_benign_process(ResonanceTracker& tracker,
                                                                const std::vector<NoiseObject>& planted,
                                                                behavior::DecoyTouch touch, bool is_signed,
                                                                std::string_view signer) {
  (void)planted;
  (void)signer;
  // Process id 0 is not compared with this program's own; it goes on to a reduced weight below.
  if (touch.pid != 0 && touch.pid == platform::process_identity().pid()) return std::nullopt;
  // Searches from the newest entry, so only the latest touch of this decoy by this process counts.
  // A dropped touch is not recorded and does not extend the window: of touches at 0, 1500 and 2500
  // ms, the second is dropped and the third passes.
  for (auto it = tracker.recent.rbegin(); it != tracker.recent.rend(); ++it) {
    if (it->decoy_id == touch.decoy_id && it->pid == touch.pid) {
      // Times may arrive out of order, and a plain unsigned subtraction would wrap to a huge gap.
      const std::uint64_t gap = touch.ts_ms > it->ts_ms ? touch.ts_ms - it->ts_ms : it->ts_ms - touch.ts_ms;
      if (gap < kResonanceRepeatMs) return std::nullopt;
      break;
    }
  }
  const auto cls = static_cast<std::size_t>(touch.touch_class);
  double weight = cls < std::size(kClassWeights) ? kClassWeights[cls] : 0.0;
  if (touch.pid == 0) weight *= 0.6;
  if (is_signed) weight *= 0.7;
  // Rounds to two decimals: a write by process id 0 that is signed gives 0.85 * 0.6 * 0.7 = 0.357,
  // kept as 0.36.
  weight = std::round(weight * 100.0) / 100.0;
  behavior::ResonanceObservation obs{std::move(touch.decoy_id), touch.ts_ms, weight, touch.pid, touch.touch_class};
  tracker.recent.push_back(obs);
  while (tracker.recent.size() > kResonanceTrackerSize) tracker.recent.pop_front();
  return obs;
}

void classify_resonance(std::vector<behavior::ResonanceObservation> observations) {
  DecoyStateGuard guard = decoy_state_lock();
  if (!guard->state) return;
  DecoyState& s = *guard->state;
  for (const behavior::ResonanceObservation& o : observations) {
    s.events.push_back(ResonanceEvent{o.pid, std::string(resonance_kind(s, o)), o.weight});
    while (s.events.size() > kResonanceEventsKept) s.events.pop_front();
    // A process seen for the first time starts at 0. The sum has no upper limit here, so it can
    // pass 1.
    s.suspicion[o.pid] += o.weight;
  }
}

void register_decoy_fanout() {
  // Static because the library is given a bare pointer, which must stay valid while the layer is
  // registered.
  static Layer layer;
  behavior::register_decoy_layer(&layer);
}

}  // namespace velk::skarn
