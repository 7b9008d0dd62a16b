// The removal engine's front for the pages: turning back on every autostart
// entry it turned off, holding files in its own quarantine folder, and
// putting back or deleting one held item. Failures are the texts the pages
// are rejected with.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "velk/base/json/codec.h"
#include "velk/base/result.h"

namespace velk::quarantine {

// The answer of a hold.
struct HoldResult {
  bool ok = false;
  std::string summary;
  std::string detail;
  std::string id;  // the hold batch's name
  bool operator==(const HoldResult&) const = default;
};

// Puts back every record of the removal state folder's undo list, first to
// last; a scheduled task to enable again runs schtasks.exe from the system's
// own Windows folder. Stops at the first failure (a task that could not be
// enabled leaves its record reduced to that step). "restored <n>".
Result<std::string> removal_undo_run();

// Holds the paths in a new batch "hold-<UTC second>-<pid>" of the hold
// folder (made exclusively; "-2", "-3" … when the name is taken).
Result<HoldResult> removal_quarantine_run(const std::vector<std::string>& paths);

// Puts the held item `name` of batch `id` back at `original_path`.
// "restored <destination>" with the restore's warning in parentheses.
Result<std::string> removal_restore_run(std::string_view id, std::string_view name, std::string_view original_path);

// Deletes the held item `name` of batch `id` for good once consent and the
// token for "purge-held:" + its path have been checked. "deleted <path>".
Result<std::string> removal_purge_run(std::string_view id, std::string_view name, bool consent,
                                      std::string_view token);

}  // namespace velk::quarantine

template <>
struct velk::json::RecordShape<velk::quarantine::HoldResult> {
  using T = velk::quarantine::HoldResult;
  static constexpr std::string_view name = "HoldResult";
  static constexpr auto fields = std::tuple{field("ok", &T::ok), field("summary", &T::summary),
                                            field("detail", &T::detail), field("id", &T::id)};
};
