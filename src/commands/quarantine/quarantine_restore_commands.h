// The restore of quarantine sets and the engine-vault item commands.
#pragma once

#include <string>
#include <vector>

#include "dispatch/args.h"
#include "dispatch/command_table.h"
#include "fleet/session_log/session_log.h"
#include "quarantine/av_vault/av_vault_items.h"
#include "quarantine/restore/restore.h"
#include "support/records/results.h"
#include "vantrel/engine/chained_ledger.h"
#include "velk/base/result.h"

namespace velk::commands::quarantine {

using engine::VaultQuarantineRecord;

// The Result keeps a listing that failed apart from one that found no items.
velk::Result<std::vector<VaultQuarantineRecord>> av_get_quarantine_items();
// Only id is a named argument; the session log comes in separately as dispatch::State.
velk::Result<std::string> av_restore_quarantine_item(dispatch::Arg<"id", std::string> id,
                                                     dispatch::State<"state", SessionLog> state);
// Success carries no value, hence a Status. Consent and the token are both required parameters, so
// a caller cannot leave either out.
velk::Status av_delete_quarantine_item(dispatch::Arg<"id", std::string> id, dispatch::Arg<"consent", bool> consent,
                                       dispatch::Arg<"confirmationToken", std::string> token,
                                       dispatch::State<"state", SessionLog> state);

}  // namespace velk::commands::quarantine

namespace velk::commands {
// Lies in velk::commands and not in the quarantine namespace above, so callers name it without
// that part.
void register_quarantine_restore_commands(dispatch::CommandTable& t);
}  // namespace velk::commands
