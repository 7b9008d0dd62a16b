// The threat pages' quarantine operations: setting paths aside with an
// evidence-ledger entry, restoring a folder or one item of it after a
// rescan, purging a folder, and listing every item of the quarantine root.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "support/records/quarantine.h"
#include "velk/base/json/codec.h"

namespace velk::quarantine {

// One listed item of the quarantine root.
struct ThreatQuarantineRow {
  std::string quarantineId;
  std::string originalPath;
  std::string quarantinedPath;
  std::string quarantinedName;
  std::string movedAt;
  bool operator==(const ThreatQuarantineRow&) const = default;
};

// threat_quarantine: refuses an empty list and works only while the ledger
// can be written; moves the paths (quarantine_move_with_manifest) and
// records the decision in the evidence ledger.
QuarantineActionResult threat_quarantine_run(const std::vector<std::string>& paths);

// threat_restore: the folder `quarantine_id` (or its one item
// `quarantined_name`) rescanned, restored with the vault's restore, verified,
// taken out of the manifest and recorded in the evidence ledger.
QuarantineActionResult threat_restore_run(std::string_view quarantine_id,
                                          const std::optional<std::string>& restore_confirmation,
                                          const std::optional<std::string>& quarantined_name);

// threat_purge: the set purge (token for "purge-batch:" + id) in this
// answer's shape; its command stays "quarantine_purge".
QuarantineActionResult threat_purge_run(std::string_view quarantine_id, bool consent, std::string_view token);

// threat_list_quarantine: after the behaviour hold import, every manifest
// entry of every folder of the root, newest `movedAt` first.
std::vector<ThreatQuarantineRow> threat_list_quarantine_run();

}  // namespace velk::quarantine

template <>
struct velk::json::RecordShape<velk::quarantine::ThreatQuarantineRow> {
  using T = velk::quarantine::ThreatQuarantineRow;
  static constexpr std::string_view name = "ThreatQuarantineRow";
  static constexpr auto fields = std::tuple{field("quarantineId", &T::quarantineId),
                                            field("originalPath", &T::originalPath),
                                            field("quarantinedPath", &T::quarantinedPath),
                                            field("quarantinedName", &T::quarantinedName),
                                            field("movedAt", &T::movedAt)};
};
