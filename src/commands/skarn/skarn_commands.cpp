#include "commands/skarn/skarn_commands.h"

#include "support/clock.h"

namespace velk::commands::skarn_family {

skarn::AtavismStatus skarn_atavism_status() { return skarn::atavism_status_view(skarn::atavism_status_snapshot()); }

skarn::AtavismStatus skarn_atavism_kill_switch() {
  skarn::atavism_kill_switch();
  return skarn_atavism_status();
}

skarn::ExecutionerStatus skarn_executioner_status() { return skarn::executioner_status(); }

Result<skarn::NoiseStatus> skarn_noise_status() { return skarn::skarn_noise_status_now(); }

skarn::EnigmaStatus skarn_enigma_status() { return skarn::enigma_status_snapshot(); }

skarn::InterrogatorStatus skarn_interrogator_status() { return skarn::interrogator_status(unix_now_ms()); }

skarn::SngStatus skarn_sng_status() { return {}; }

Result<skarn::SngProjection> skarn_sng_snapshot() { return skarn::project_sng(); }

skarn::PanopticonStatus skarn_panopticon_status() { return skarn::panopticon_status(); }

Result<skarn::AdvisoryReport> skarn_panopticon_interrogate() { return skarn::panopticon_report(); }

}  // namespace velk::commands::skarn_family
