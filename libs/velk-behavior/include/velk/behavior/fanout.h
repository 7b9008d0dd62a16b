// The behaviour host's fan-out to the self-defence decoy layer: when an event
// touches a planted decoy, one DecoyTouch goes to the layer's resonance gate
// and the gate's observation to its resonance classification.
//
// The decoy layer lives above this library, so it registers itself through
// DecoyLayerAccess; without a registered layer the fan-out does nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velk/behavior/event.h"

namespace velk::behavior {

enum class TouchClass : std::uint8_t { Enumerate = 0, Read = 1, CredentialRead = 2, Write = 3, Execute = 4, Connect = 5 };

struct DecoyTouch {
  std::string decoy_id;
  std::string image;
  std::uint64_t ts_ms = 0;
  std::uint32_t pid = 0;
  TouchClass touch_class = TouchClass::Enumerate;
};

// What the resonance gate answers for a touch it keeps.
struct ResonanceObservation {
  std::string decoy_id;
  std::uint64_t ts_ms = 0;
  double weight = 0.0;
  std::uint32_t pid = 0;
  TouchClass touch_class = TouchClass::Enumerate;
};

// The kinds of planted decoy objects, as the fan-out tells them apart.
enum class DecoyKind : std::uint8_t { RegistryKey, TempFile, FakeRoute, SharedMemory, EnvVar, LocalEndpoint };

// One planted decoy, viewed while the decoy state is locked. The match
// targets are already in normalize_slashes form.
struct DecoyView {
  std::string_view id;
  DecoyKind kind = DecoyKind::TempFile;
  std::string_view location;
  std::span<const std::string> targets;
  std::uint16_t port = 0;  // LocalEndpoint only
};

// The decoy layer's state, locked for as long as this object lives.
class LockedDecoyState {
 public:
  virtual ~LockedDecoyState() = default;
  virtual std::size_t decoy_count() const = 0;
  virtual DecoyView decoy(std::size_t index) const = 0;
  // The resonance gate: takes the touch over and answers an observation, or
  // nothing when the touch is dropped.
  virtual std::optional<ResonanceObservation> record_resonance(DecoyTouch touch, bool is_signed,
                                                               std::string_view signer) = 0;
};

class DecoyLayerAccess {
 public:
  virtual ~DecoyLayerAccess() = default;
  // The layer is marked active (decoy_layer_active).
  virtual bool active() const = 0;
  // Locks the layer's state; nullptr when it holds no decoy state.
  virtual std::unique_ptr<LockedDecoyState> lock_state() = 0;
  virtual std::string normalize_slashes(std::string_view text) const = 0;
  // The folder's canonical path as the file system resolves it, if it can.
  virtual std::optional<std::string> canonical_folder(std::string_view folder) const = 0;
  // Takes the decoy layer's lock itself; never called with it held.
  virtual void classify_resonance(std::vector<ResonanceObservation> observations) = 0;
};

// Registers the decoy layer (nullptr removes it). The layer must outlive its
// registration.
void register_decoy_layer(DecoyLayerAccess* layer);
DecoyLayerAccess* registered_decoy_layer();

// Registers a layer for the lifetime of this object, then puts back the one
// before it.
class ScopedDecoyLayer {
 public:
  explicit ScopedDecoyLayer(DecoyLayerAccess& layer) : previous_(registered_decoy_layer()) {
    register_decoy_layer(&layer);
  }
  ~ScopedDecoyLayer() { register_decoy_layer(previous_); }
  ScopedDecoyLayer(const ScopedDecoyLayer&) = delete;
  ScopedDecoyLayer& operator=(const ScopedDecoyLayer&) = delete;

 private:
  DecoyLayerAccess* previous_;
};

// The access text is of the write class / of the enumerate class.
bool access_is_write(std::string_view access);
bool access_is_enumerate(std::string_view access);
// The last component of a decoy's location looks like a credential store.
bool credential_like_name(std::string_view location);

void behavior_event_fanout(const BehaviorEvent& event);

}  // namespace velk::behavior
