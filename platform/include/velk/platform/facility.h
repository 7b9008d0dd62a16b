// How every platform facility is reached.
//
// A facility is an abstract interface (Folders, Clock, Random, ...). Code above
// the platform layer calls the facility's accessor (folders(), clock(), ...),
// which answers the test double installed by a ScopedOverride when there is
// one, and otherwise this machine's implementation.
#pragma once

#include <atomic>

namespace velk::platform {

// This machine's implementation of facility F. Each host file defines the
// specialisation for its facility.
template <class F>
F& host_instance();

template <class F>
struct FacilitySlot {
  static std::atomic<F*>& override_slot() {
    static std::atomic<F*> slot{nullptr};
    return slot;
  }
};

template <class F>
F& current() {
  if (F* p = FacilitySlot<F>::override_slot().load(std::memory_order_acquire)) return *p;
  return host_instance<F>();
}

// Installs a double for the lifetime of this object; the previous one (or the
// host implementation) comes back when it ends. Overrides nest.
template <class F>
class ScopedOverride {
 public:
  explicit ScopedOverride(F& replacement)
      : previous_(FacilitySlot<F>::override_slot().exchange(&replacement, std::memory_order_acq_rel)) {}
  ~ScopedOverride() { FacilitySlot<F>::override_slot().store(previous_, std::memory_order_release); }
  ScopedOverride(const ScopedOverride&) = delete;
  ScopedOverride& operator=(const ScopedOverride&) = delete;

 private:
  F* previous_;
};

}  // namespace velk::platform
