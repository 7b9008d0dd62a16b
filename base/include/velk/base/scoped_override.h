// One process-wide override slot per type: how a test puts a double in place
// of a platform facility (velk/platform/facility.h) or of a product service
// (support/service.h) for the duration of a test.
#pragma once

#include <atomic>

namespace velk {

// The double installed for T, or nullptr.
template <class T>
std::atomic<T*>& override_slot() {
  static std::atomic<T*> slot{nullptr};
  return slot;
}

template <class T>
T* overridden() {
  return override_slot<T>().load(std::memory_order_acquire);
}

// The double installed for T, else what `fallback` gives.
template <class T>
T& overridden_or(T& (*fallback)()) {
  if (T* p = overridden<T>()) return *p;
  return fallback();
}

// Installs a double for the lifetime of this object; the previous one (or
// none) comes back when it ends. Overrides nest.
template <class T>
class ScopedOverride {
 public:
  explicit ScopedOverride(T& replacement)
      : previous_(override_slot<T>().exchange(&replacement, std::memory_order_acq_rel)) {}
  ~ScopedOverride() { override_slot<T>().store(previous_, std::memory_order_release); }
  ScopedOverride(const ScopedOverride&) = delete;
  ScopedOverride& operator=(const ScopedOverride&) = delete;

 private:
  T* previous_;
};

}  // namespace velk
