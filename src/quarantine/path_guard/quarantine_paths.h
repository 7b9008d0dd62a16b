// Path policy for commands that act on what is already in a store: turning a
// set's name (and an item name inside it) into a path that provably lies
// inside the store's root, and checking where a restore may put an item.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "velk/base/result.h"

namespace velk::quarantine {

// Accepts a name that may stand as one plain path component under a root:
// not empty, no "..", "/", "\" or NUL anywhere, and no drive prefix ("C:"),
// root or "." (judged as text, on every build). Otherwise the refusal text.
Status check_quarantine_leaf(std::string_view name);

// The canonical path of `root`/`batch_id` (or of `root`/`batch_id`/`item`)
// when it lies inside the canonical root, also when it does not exist (its
// canonical existing ancestor followed by the missing names). A missing
// root is created. Otherwise the refusal text.
Result<std::filesystem::path> resolve_quarantine_path(const std::filesystem::path& root, std::string_view batch_id,
                                                      std::optional<std::string_view> item = std::nullopt);

// Where a restore may put an item: the destination in canonical form (for a
// missing one, its canonical parent joined with its name; the path as given
// when it has no existing parent), or the refusal text. Protected locations
// (the quarantine path guard) are refused before and after resolving, and so
// is a destination that is not a full path ("restore destination is not a
// full path: <path>"); a link at the destination itself counts as existing
// and is resolved.
Result<std::filesystem::path> validate_restore_destination(std::string_view path);

}  // namespace velk::quarantine
