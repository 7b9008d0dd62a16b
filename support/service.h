// How a product service that tests replace (a program runner, the quarantine
// service, the detection engine) is reached: service<S>() answers the double
// installed by a ScopedOverride<S> (velk/base/scoped_override.h) when there is
// one, and otherwise the module's own implementation, default_service<S>().
// Platform facilities have their own accessor (velk/platform/facility.h).
#pragma once

#include "velk/base/scoped_override.h"

namespace velk {

// The module's implementation of service S. The module that declares S
// defines the specialisation.
template <class S>
S& default_service();

template <class S>
S& service() {
  return overridden_or<S>(&default_service<S>);
}

}  // namespace velk
