/*
 * Fills the review's status by copying one snapshot of the controller's status into the excerpt,
 * leaving the fixed description at its defaults.
 */
#include "skarn/panopticon/panopticon_status.h"

#include <cmath>

#include "skarn/enigma/enigma_status.h"

namespace velk::skarn {

PanopticonStatus panopticon_status() {
  const EnigmaStatus s = enigma_status_snapshot();
  PanopticonStatus out;
  // JSON has no NaN or infinity, so such a value is left out and the field stays null.
  if (std::isfinite(s.suspicion)) out.enigma.suspicion = s.suspicion;
  out.enigma.active_noise = s.active_noise;
  out.enigma.atavism_profile = s.atavism_profile;
  out.enigma.interrogations_in_flight = s.interrogations_in_flight;
  out.enigma.dissolutions_succeeded_last_hour = s.dissolutions_succeeded_last_hour;
  out.enigma.dissolutions_fallback_last_hour = s.dissolutions_fallback_last_hour;
  out.enigma.executioner_enabled = s.executioner_enabled;
  out.enigma.halted = s.halted;
  out.enigma.running = s.running;
  return out;
}

}  // namespace velk::skarn
