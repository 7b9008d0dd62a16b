// The self-defence family's status commands of the pages.
#pragma once

#include "dispatch/command_table.h"
#include "skarn/atavism/morph.h"
#include "skarn/enigma/enigma_status.h"
#include "skarn/executioner/removal.h"
#include "skarn/interrogator/verdict_history.h"
#include "skarn/noise_host/noise_status.h"

namespace velk::commands::skarn_family {

// The morph layer's status as the pages show it.
skarn::AtavismStatus skarn_atavism_status();
// Restores every morph and switches the morph layer off, then its status.
skarn::AtavismStatus skarn_atavism_kill_switch();
// Process removal's status (fixed values in this release).
skarn::ExecutionerStatus skarn_executioner_status();
// The decoy layer's status as the resident's host last wrote it, report-only.
Result<skarn::NoiseStatus> skarn_noise_status();
// The controller's live status in this process.
skarn::EnigmaStatus skarn_enigma_status();
// The contained checks' status: checks running, recent verdicts, held
// processes and those that need attention.
skarn::InterrogatorStatus skarn_interrogator_status();

}  // namespace velk::commands::skarn_family

namespace velk::commands {
void register_skarn_commands(dispatch::CommandTable& t);
}  // namespace velk::commands
