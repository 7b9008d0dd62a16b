/*
 * Compares the given step name with an environment variable, read afresh on each call, and exits
 * on an exact match.
 */
#include "support/fault_point.h"

#include <cstdlib>

#include "support/env.h"

namespace velk {

void fault_point(std::string_view point) {
  const auto chosen = env_value("VELK_FAULT_POINT");
  if (chosen && *chosen == point) std::_Exit(kFaultPointExit);
}

}  // namespace velk
