/*
 * Turns the current state of the skarn layer into command answers; the SNG status is a
 * default-made value.
 */
#include "commands/skarn/skarn_commands.h"

#include "support/clock.h"

namespace velk::commands::skarn_family {

skarn::AtavismStatus skarn_atavism_status() { return skarn::atavism_status_view(skarn::atavism_status_snapshot()); }

skarn::AtavismStatus skarn_atavism_kill_switch() {
  // Runs before the status is taken, so the answer shows its effect.
  skarn::atavism_kill_switch();
  return skarn_atavism_status();
}

skarn::InterrogatorStatus skarn_interrogator_status() { return skarn::interrogator_status(unix_now_ms()); }

skarn::SngStatus skarn_sng_status() { return {}; }

}  // namespace velk::commands::skarn_family
