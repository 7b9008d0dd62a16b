// How every platform facility is reached.
//
// A facility is an abstract interface (Folders, Clock, Random, ...). Code above
// the platform layer calls the facility's accessor (folders(), clock(), ...),
// which answers the test double installed by a ScopedOverride when there is
// one, and otherwise this machine's implementation. Product services that
// tests replace are reached the same way through support/service.h, never
// through this layer's slot.
#pragma once

#include "velk/base/scoped_override.h"

namespace velk::platform {

// This machine's implementation of facility F. Each host file defines the
// specialisation for its facility.
template <class F>
F& host_instance();

template <class F>
F& current() {
  return overridden_or<F>(&host_instance<F>);
}

using velk::ScopedOverride;

}  // namespace velk::platform
