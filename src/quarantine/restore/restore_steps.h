// The steps a restore takes per item and after all items, shared by the
// quarantine-set restore and the threat restore: checking that an item is
// back, moving it back into quarantine when it is not, putting a saved
// access list on it, and turning the autostart entries that were switched
// off with the set back on.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velk/base/json/value.h"
#include "velk/base/result.h"

namespace velk::quarantine {

// Nothing when the quarantine copy is gone and the item is at `restored`
// (a file of `expected_size` bytes when `check_size`; a folder or a link is
// not measured); else "the quarantine copy is still present", "the restored
// item is not available at its original location" or "the restored file size
// does not match the quarantined item".
std::optional<std::string> verify_restored_item(const std::filesystem::path& quarantined,
                                                const std::filesystem::path& restored, bool check_size,
                                                std::uint64_t expected_size);

// When the item is at `restored` and nothing is at `quarantined`, moves it
// back (never replacing); then seals what is at `quarantined`. Errors are
// ignored: the caller reports the item as kept or not secured by itself.
void move_back_into_quarantine(const std::filesystem::path& restored, const std::filesystem::path& quarantined);

// Sets the access list of an SDDL text on the path, protected when its flags
// hold "P". Failure: "could not parse the saved security descriptor", "saved
// security descriptor has no DACL" or "SetNamedSecurityInfoW <status>".
Status apply_saved_dacl(const std::filesystem::path& path, std::string_view sddl);

// Removes, in place and keeping the order of the rest, every entry that is
// an object whose `quarantinedName` is a string equal to one of `names`.
void remove_manifest_entries(json::Array& entries, const std::vector<std::string>& names);

// Takes the restored items `names` out of the set's "manifest.json" (of
// either form; the other keys of the manifest and its entries stay, and a
// `totalBytes` becomes the sum of the remaining entries' sizes) under the
// set's lock, through the atomic writer, and removes their permission
// sidecars. The number of entries left, or the error text.
Result<std::size_t> drop_restored_entries(const std::filesystem::path& set, const std::vector<std::string>& names);

struct RelinkOutcome {
  bool failed = false;
  std::vector<std::string> notes;
};

// After a restore: notes for the items whose place was taken, and, unless
// nothing was restored or conflicting or a permission step failed, the undo
// records of the set's "persistence-undo.json" put back, kept off or left
// alone by whether they are about restored or conflicting paths. Adds its
// lines to `lines`.
RelinkOutcome relink_persistence_after_restore(const std::filesystem::path& set,
                                               const std::vector<std::string>& restored,
                                               const std::vector<std::string>& conflicts, bool all_gone,
                                               bool permission_failed, std::vector<std::string>& lines);

}  // namespace velk::quarantine
