// The engine-vault item commands' work: listing the items still held,
// restoring one to the place it came from, and deleting one for good. Each
// restore and delete adds its action event to the session log.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "fleet/session_log/session_log.h"
#include "vantrel/engine/chained_ledger.h"
#include "velk/base/result.h"

namespace velk::quarantine {

// Refuses ("quarantine id refused") an id that is blank, holds ".." or holds
// "/" or "\".
Status check_quarantine_id(std::string_view id);

// The list rows of the items neither restored nor deleted, in the order
// their ids first appear in "ledger.jsonl" (the newest row of an id wins);
// a missing or unreadable ledger lists nothing. The ledger keeps no size, so
// each row's sizeBytes is its vault copy's size (0 when the copy is gone or
// not in the vault folder). Failure: the vault folder's error text.
Result<std::vector<engine::VaultQuarantineRecord>> list_av_quarantine_items();

// Copies the item back to its original path and marks it restored; the
// vault copy is kept. The original path must pass the restore destination
// check and the path guard, the copy must lie in the vault folder itself,
// both are opened without following a link, and the restored file is made
// new (owner-only), never over anything. The restored path, or the
// failure text.
Result<std::string> restore_av_quarantine_item(std::string_view id, SessionLog& log);

// Deletes the item's vault copy once consent and the confirmation token for
// "av-quarantine:" + id have been checked (the token is consumed before the
// id is judged), and marks it deleted. Failure: the refusal or error text.
Status delete_av_quarantine_item(std::string_view id, bool consent, std::string_view token, SessionLog& log);

}  // namespace velk::quarantine
