// Vault move and restore: the two ways a file or folder enters and leaves the
// quarantine vault. Moving in captures the item's access, moves it to a path
// the caller chose inside a quarantine folder, writes its permission sidecar
// and seals it; any failure puts the item back where it was, readable. A
// link (a junction on Windows) moves as the link itself, by the rename
// alone, and nothing it leads to is touched.
// Restoring opens the item, moves it to its destination, puts the saved
// access back (or the parent folder's when none was saved) and cleans the
// vault; any failure leaves the item in quarantine, sealed again. Items are
// placed with the rename that never replaces, so a file made at the target
// meanwhile is never overwritten. Warnings that do not stop an operation go
// to standard error.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "velk/base/result.h"

namespace velk::removal {

struct VaultFailure {
  std::string message;
  // Where the item lies when it could not be put back (its message says
  // "rollback also failed"), or where a complete copy stays when removing a
  // folder failed part-way: no caller may delete the folder that holds it.
  std::optional<std::filesystem::path> item_at;
};
using VaultStatus = Result<void, VaultFailure>;

struct RestoreOutcome {
  std::optional<std::string> warning;
};
using RestoreResult = Result<RestoreOutcome, VaultFailure>;

VaultStatus vault_move_in(const std::filesystem::path& source, const std::filesystem::path& vault_path);
RestoreResult restore_from_vault(const std::filesystem::path& vault_path, const std::filesystem::path& destination);

// A file (platform copy, never over an existing file) or a folder tree;
// symbolic links are refused.
Status copy_tree(const std::filesystem::path& source, const std::filesystem::path& destination);
// Moves a file or folder to `destination`, never replacing anything there
// (std::errc::file_exists text "destination already exists: <path>"): the
// rename that never replaces, or, where a rename cannot be done (another
// volume), a copy that is checked (a file's size) before the source is
// removed; a failed copy is removed and the source left whole.
Status move_without_replacing(const std::filesystem::path& source, const std::filesystem::path& destination);

// A folder (not a link) with everything in it, or a file or link; a path
// that names nothing is success.
Status remove_path(const std::filesystem::path& path);
// Whether a message (ASCII case ignored) speaks of permissions or of
// something "not restored".
bool mentions_permission_failure(std::string_view message);

}  // namespace velk::removal
