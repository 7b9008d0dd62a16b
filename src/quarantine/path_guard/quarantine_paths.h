// Path policy for commands that act on what is already in a store: turning a
// set's name (and an item name inside it) into a path that provably lies
// inside the store's root, and checking where a restore may put an item.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include <velk/platform/file_ops.h>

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

// Where a restore may put an item: the destination in canonical form, or
// the refusal text. A missing destination is its deepest existing ancestor
// resolved (every link on the way, a dangling one included, followed; a
// failure gives "canonicalize parent failed: <error>") with the missing
// names joined back, so that a folder replaced by a link is judged where the
// link leads. Protected locations (the quarantine path guard) are refused
// before and after resolving ("refused restore destination after parent
// resolve: <path>" for a missing one), and so is a destination that is not
// a full path ("restore destination is not a full path: <path>"); a link at
// the destination itself counts as existing and is resolved.
Result<std::filesystem::path> validate_restore_destination(std::string_view path);

// Whether a restore will take `path` once the item there has moved away: the
// checks of validate_restore_destination with the item taken as missing,
// and the destination's folder opened as open_restore_folder opens it (no
// link on the way, not protected by its real path). The refusal text of
// the check that fails.
Status check_restorable_after_move(std::string_view path);

// The folder a restore writes its item into (the checked destination's
// parent), opened from the root one step at a time without following a
// link, its missing folders made on the way, and judged again by the real
// path of what was opened. Refusals: "restore refused: link on the
// destination path: <folder>", "refused restore destination after parent
// resolve: <path>", or "<folder>: " + the system's error text.
Result<platform::DirHandle> open_restore_folder(const std::filesystem::path& destination);

}  // namespace velk::quarantine
