// Saved permissions and the permission sidecar. Before an item enters the
// quarantine vault its access is recorded; when it comes back exactly that
// access is put back and read back to check that it took.
//
// Where the system keeps access lists (Windows) the saved form is the SDDL
// text of the item's access list only; where it keeps permission bits (this
// machine) it is the mode. Neither applies the other's: a record with only a
// Unix mode cannot be applied on Windows, one with only an access list not
// here. SDDL text itself is handled as text everywhere (parse_dacl_section).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velk/base/json/codec.h"
#include "velk/base/result.h"

namespace velk::removal {

// The saved access of one item. Where the system keeps permission bits, the
// item's owner and group are saved beside the mode: the set-user-id and
// set-group-id bits come back only together with the original owner.
struct SavedPermissions {
  std::optional<std::uint32_t> unixMode;
  std::optional<std::string> windowsSddl;
  std::optional<std::uint32_t> unixOwner = std::nullopt;
  std::optional<std::uint32_t> unixGroup = std::nullopt;
  bool operator==(const SavedPermissions&) const = default;
  // Whether there is anything to apply.
  bool empty() const { return !unixMode && (!windowsSddl || windowsSddl->empty()); }
};

// The saved access of one item below a vaulted folder; `relative` uses "/".
struct ChildPerm {
  std::string relative;
  SavedPermissions permissions;
  bool operator==(const ChildPerm&) const = default;
};

// The content of a permission sidecar.
struct PermissionRecord {
  SavedPermissions permissions;
  std::vector<ChildPerm> children;  // in capture order; empty for a file
  std::optional<std::string> capture;
  bool operator==(const PermissionRecord&) const = default;
};

// `capture` of the record written when capturing failed; every reader treats
// it as no record at all.
inline constexpr std::string_view kNoSidecarCapture = "no sidecar";
PermissionRecord no_sidecar_record();
bool is_no_sidecar(const PermissionRecord& record);

// The access-list ("D:") section of an SDDL text.
struct DaclSection {
  bool protected_dacl = false;     // flag "P"
  std::string entries;             // from the first "(" to the section's end
  bool no_access_control = false;  // flag "NO_ACCESS_CONTROL"
  bool operator==(const DaclSection&) const = default;
};
// Nothing when the text has no "D:" section or its flags are not a sequence
// of "P", "AR" and "AI" (each at most once) optionally ending with
// "NO_ACCESS_CONTROL" (only without entries).
std::optional<DaclSection> parse_dacl_section(std::string_view sddl);

// The item's access list as SDDL (revision 1, the access-list section only).
Result<std::string> capture_sddl(const std::filesystem::path& path);
// Sets the access list that `sddl` holds, protected (inheritance blocked)
// or not.
Status apply_sddl(const std::filesystem::path& path, std::string_view sddl, bool protect);

// Applies the saved access and reads it back; nothing to apply is success.
// Where the system keeps permission bits, the saved owner is given back
// first where the process may; the set-user-id and set-group-id bits are
// applied only when it was (never to a file that someone else now owns).
Status apply_saved_permissions(const std::filesystem::path& path, const SavedPermissions& saved);
// The item's own access in the system's form.
Result<SavedPermissions> capture_permissions(const std::filesystem::path& path);
// Appends the access of everything below `folder` (depth-first, in listing
// order), each named relative to `root`; links are recorded with nothing
// saved and not followed. Names that could not be restored safely (empty,
// holding "..", rooted or with a drive, or not valid UTF-8) are refused.
Status capture_child_permissions(const std::filesystem::path& root, const std::filesystem::path& folder,
                                 std::vector<ChildPerm>& out);
// Applies a record to a restored or copied item `root` and its children.
Status apply_permission_record(const std::filesystem::path& root, const PermissionRecord& record);
// The access a new item would get in its parent folder, applied to the item
// and to everything below it that is not a link.
Status inherit_parent_permissions(const std::filesystem::path& path);

// Beside the item: its last component + ".permissions.json".
std::filesystem::path permission_sidecar_path(const std::filesystem::path& item);
// Written whole (two-space indented JSON) through the atomic write.
Status write_permission_sidecar(const std::filesystem::path& item, const PermissionRecord& record);
Status remove_permission_sidecar(const std::filesystem::path& item);
// The sidecar of `item`: nothing when there is none; the read or parse error
// text when it cannot be read.
Result<std::optional<PermissionRecord>> read_permission_sidecar(const std::filesystem::path& item);
// A sidecar's text as a record, or the reader's error text.
Result<PermissionRecord> parse_permission_record(std::string_view text);
std::string encode_permission_record(const PermissionRecord& record);

// Whether a relative child path may be joined below a vaulted item.
bool acceptable_child_path(std::string_view relative);

}  // namespace velk::removal

template <>
struct velk::json::RecordShape<velk::removal::SavedPermissions> {
  static constexpr std::string_view name = "SavedPermissions";
  static constexpr auto fields = std::tuple{nullable_field("unixMode", &velk::removal::SavedPermissions::unixMode),
                                            nullable_field("windowsSddl", &velk::removal::SavedPermissions::windowsSddl),
                                            optional_field("unixOwner", &velk::removal::SavedPermissions::unixOwner),
                                            optional_field("unixGroup", &velk::removal::SavedPermissions::unixGroup)};
};

template <>
struct velk::json::RecordShape<velk::removal::ChildPerm> {
  static constexpr std::string_view name = "ChildPerm";
  static constexpr auto fields = std::tuple{field("relative", &velk::removal::ChildPerm::relative),
                                            field("permissions", &velk::removal::ChildPerm::permissions)};
};

template <>
struct velk::json::RecordShape<velk::removal::PermissionRecord> {
  static constexpr std::string_view name = "PermissionRecord";
  static constexpr auto fields =
      std::tuple{default_field("permissions", &velk::removal::PermissionRecord::permissions),
                 default_field("children", &velk::removal::PermissionRecord::children),
                 optional_field("capture", &velk::removal::PermissionRecord::capture)};
};
