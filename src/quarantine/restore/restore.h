// Restoring a whole quarantine set: after the rescan (and, for items it
// flags, the second confirmation), every item is opened, given back its
// saved access (or the safe default), moved to its original place without
// replacing anything there, and verified; a failed step puts it back into
// quarantine sealed. Then the set's autostart entries are turned back on.
//
// Saved access: where the system keeps access lists, the entry's
// `originalSddl`; where it keeps permission bits (this machine), the
// entry's `originalMode` with the owner its permission sidecar saved (given
// back where the process may; the set-id bits come back only with it), and
// the owner-only mode when only an SDDL text was saved. An entry with neither gets the default: the current user, the
// system and the administrators (SDDL), or owner-only bits.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "support/records/results.h"

namespace velk::quarantine {

ReclaimResult quarantine_restore(std::string_view batch_id, const std::optional<std::string>& restore_confirmation);

}  // namespace velk::quarantine
