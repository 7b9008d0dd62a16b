/*
 * Clears away the receipt and the undo backups that belong to one quarantine set.
 */
#include "quarantine/restore/behavior_receipts.h"

#include <velk/platform/file_ops.h>

#include "quarantine/behavior_response/behavior_response.h"
#include "velk/removal/action.h"
#include "velk/base/paths.h"

namespace velk::quarantine {

void forget_behavior_response_of(std::string_view batch_id) {
  // The id becomes part of the file names below, so an unacceptable one has to stop here before a
  // path is built.
  if (!acceptable_batch_id(batch_id)) return;
  const BehaviorResponsePaths paths = behavior_response_paths();
  (void)platform::remove_file(receipts_dir(paths.receipt) / utf8_path(std::string(batch_id) + ".json"));
  auto undo = behavior_undo_path(paths.undo, batch_id);
  if (!undo) return;
  for (const auto& record : removal::load_undo_records(*undo)) (void)removal::forget_undo_backup(*undo, record);
}

}  // namespace velk::quarantine
