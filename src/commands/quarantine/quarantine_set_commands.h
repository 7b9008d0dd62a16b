// The quarantine-set commands of the pages: confirmation tokens, the move
// preview and move, the list and export of sets, restore locations, the
// purges, and the read-only views of the removal undo store.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "dispatch/args.h"
#include "dispatch/command_table.h"
#include "quarantine/set_actions/set_actions.h"
#include "quarantine/sets/sets.h"
#include "support/records/quarantine.h"
#include "support/records/results.h"
#include "velk/removal/action.h"
#include "velk/removal/confirm.h"
#include "velk/removal/seal.h"

namespace velk::commands::quarantine {

ReclaimResult quarantine_move(dispatch::Arg<"paths", std::vector<std::string>> paths,
                              dispatch::Arg<"module", std::string> module, dispatch::Arg<"reason", std::string> reason);
std::vector<::velk::removal::PersistenceRemoval> removal_list_undo();
std::optional<std::string> removal_undo_notice();

}  // namespace velk::commands::quarantine

namespace velk::commands {
void register_quarantine_set_commands(dispatch::CommandTable& t);
}  // namespace velk::commands
