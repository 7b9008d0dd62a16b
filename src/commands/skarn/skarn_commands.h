// The self-defence family's status commands of the pages.
#pragma once

#include "dispatch/command_table.h"
#include "skarn/atavism/morph.h"
#include "skarn/enigma/enigma_status.h"
#include "skarn/executioner/removal.h"
#include "skarn/interrogator/verdict_history.h"
#include "skarn/noise_host/noise_status.h"
#include "skarn/panopticon/panopticon.h"
#include "skarn/panopticon/panopticon_status.h"
#include "skarn/sng/sng.h"

namespace velk::commands::skarn_family {

// The morph layer's status as the pages show it.
skarn::AtavismStatus skarn_atavism_status();
// Restores every morph and switches the morph layer off, then its status.
skarn::AtavismStatus skarn_atavism_kill_switch();
// The contained checks' status: checks running, recent verdicts, held
// processes and those that need attention.
skarn::InterrogatorStatus skarn_interrogator_status();

// The findings clustering view: its fixed description, and the projection of
// the findings store (the store's read error when it cannot be read).
skarn::SngStatus skarn_sng_status();

}  // namespace velk::commands::skarn_family

namespace velk::commands {
void register_skarn_commands(dispatch::CommandTable& t);
}  // namespace velk::commands
