/*
 * Runs one synthetic check under a single hold of the state lock, so other lock holders cannot
 * move the counters between the two snapshots.
 */
#include "skarn/enigma/soak_probe.h"

#include <mutex>

#include "skarn/enigma/skarn_state.h"
#include "skarn/interrogator/session.h"
#include "support/clock.h"

namespace velk::skarn {

SoakProbe soak_probe() {
  SkarnStateHandle handle = shared_skarn_state();
  std::lock_guard lock(handle->mu);
  SkarnState& s = handle->state;
  const std::uint64_t now = unix_now_ms();
  SoakProbe p;
  p.soak_runs_before = s.soak_runs;
  p.completed_before = s.interrogations_completed;
  p.blocked_before = s.interrogations_blocked;
  p.suspicion_before = s.suspicion;
  ++s.soak_runs;
  // From 0.0 this gives 0.54, below the escalation mark of 0.6; from 0.1 it gives 0.64 and marks
  // one.
  add_suspicion(s, 0.54);
  p.reported = interrogation_outcome(s, kSoakTargetPid, kSoakTargetImage, now).has_value();
  p.soak_runs_after = s.soak_runs;
  p.completed_after = s.interrogations_completed;
  p.blocked_after = s.interrogations_blocked;
  p.suspicion_after = s.suspicion;
  return p;
}

}  // namespace velk::skarn
