// The threat quarantine: detected files set aside by the threat pages (and
// the background scan queue) into a folder of their own under the quarantine
// root, listed, put back and purged. Every quarantine and restore is
// recorded in the evidence ledger.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/records/quarantine.h"

namespace velk::quarantine {

// What quarantine_move_with_manifest did: the answer's five keys and the
// number of items moved.
struct QuarantineMoveOutcome {
  bool ok = false;
  std::string summary;
  std::string detail;
  std::string command;
  std::optional<std::string> quarantineId;  // none when the folder could not be made
  std::uint32_t moved = 0;
  QuarantineActionResult result() const { return QuarantineActionResult{ok, summary, detail, command, quarantineId}; }
};

inline constexpr std::string_view kListUpdateFailed = "Could not update the quarantine list.";

// Moves each path (in order; refused and missing ones keep their index) into
// a new threat quarantine folder with the vault's move-in, which saves the
// item's permissions and seals it. The folder is made exclusively, and its
// manifest is rewritten atomically after every move, so that every moved
// item is listed at every moment; a manifest that could not be written makes
// `ok` false and adds kListUpdateFailed to the detail.
QuarantineMoveOutcome quarantine_move_with_manifest(const std::vector<std::string>& paths);

}  // namespace velk::quarantine
