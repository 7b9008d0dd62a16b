// Reversible disabling of autostart entries and the undo records that put
// them back.
//
// Given one folder of autostart entries, the kind of entries it holds and the
// path of a harmful file (the target), every entry in that folder that is the
// target, points to it or mentions it is disabled: edited in place (its old
// text kept in the record) or renamed aside with the suffix ".velk-disabled"
// (its old path kept). Each disabled entry gives one PersistenceRemoval.
//
// The undo store keeps those records for an undo list path P the caller
// chooses: one JSON file per record in the folder "<P's name>.parts" beside
// P, each named by a 64-bit FNV-1a hash of the record's identity. An older
// layout kept all records as one JSON array at P itself; it is migrated to
// the record folder on the next load or save, or, when it cannot be read,
// set aside as "<P's name>.corrupt-<seconds>[-N]" and never deleted.
//
// Every file written here goes through the atomic write (a temporary sibling
// renamed into place); renames never replace an existing file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "velk/base/json/codec.h"
#include "velk/base/result.h"
#include "velk/removal/perms.h"

namespace velk::removal {

// The undo record of one disabled autostart entry.
struct PersistenceRemoval {
  std::string location;          // where the entry is now
  std::string kind;              // the kind word given with the folder
  std::string previousContent;   // the whole text before an edit; "" when renamed
  std::string removedAt;         // RFC 3339, UTC, "+00:00"
  std::string originalLocation;  // the path before a rename; "" when edited
  bool renamed = false;
  SavedPermissions permissions;  // both fields null when nothing was captured
  std::optional<std::string> schtasksEnable;
  std::optional<std::string> systemctlEnable;
  std::optional<std::string> launchctlLoad;
  bool operator==(const PersistenceRemoval&) const = default;
};

// ---- the undo store ----

inline constexpr std::string_view kDamagedUndoListNotice =
    "VELK found a damaged list of startup entries it had turned off, so it could not turn those entries back on. "
    "The damaged list was kept so support can look at it.";

// The record folder: in P's folder ("." when it has none), P's last
// component (or "undo.json") followed by ".parts".
std::filesystem::path undo_parts_folder(const std::filesystem::path& undo_list);
// 16 lower-case hexadecimal digits of the FNV-1a hash of
// kind|location|originalLocation|removedAt|true-or-false, then ".json".
std::string undo_record_file_name(const PersistenceRemoval& record);

// Writes one record file (two-space indented JSON) through the atomic write,
// replacing a record of the same identity.
Status write_undo_record(const std::filesystem::path& undo_list, const PersistenceRemoval& record);
// Moves a legacy list at P into the record folder (verified, then P is
// deleted), or sets an unreadable one aside. Nothing at P is success.
Status migrate_legacy_undo_list(const std::filesystem::path& undo_list);
// The records ordered by removedAt (stable). Never fails: migration trouble
// and record files that cannot be read or parsed are reported on standard
// error ("velk-removal: " lines) and skipped; no record file is deleted.
std::vector<PersistenceRemoval> load_undo_records(const std::filesystem::path& undo_list);
// Migrates first (refusing to write while a legacy list that could not be
// migrated is still in place), then writes each record; the first failure.
Status save_removal_records(const std::filesystem::path& undo_list, const std::vector<PersistenceRemoval>& records);
// Deletes the record's file; an absent file is success.
Status forget_undo_backup(const std::filesystem::path& undo_list, const PersistenceRemoval& record);
// kDamagedUndoListNotice while a set-aside list of P lies in P's folder.
std::optional<std::string> damaged_undo_list_notice(const std::filesystem::path& undo_list);

// The texts of the store's files.
std::string encode_undo_record(const PersistenceRemoval& record);
Result<PersistenceRemoval> parse_undo_record(std::string_view text);
Result<std::vector<PersistenceRemoval>> parse_legacy_undo_list(std::string_view text);

// ---- disabling and putting back ----

inline constexpr std::string_view kDisabledSuffix = ".velk-disabled";
inline constexpr std::string_view kDisabledLinePrefix = "# velk-disabled ";
// How much of an entry is looked at: its first 2 MiB. A larger entry is
// never read whole; it counts as one that cannot be read as text.
inline constexpr std::uint64_t kEntryScanBytes = 2'097'152;
// Numbered candidates a rename aside tries after the first name.
inline constexpr int kNumberedDisabledNames = 1001;

// Disables every entry of `folder` (sub-folders are never entered) that is
// `target`, links to it or mentions it. One record per disabled entry, in
// listing order; never fails (what cannot be disabled is left as it is).
std::vector<PersistenceRemoval> disable_persistence_in_folder(const std::filesystem::path& folder,
                                                              std::string_view kind, std::string_view target);
// Puts the records' entries back, in order; the number handled, or the first
// failure (records before it stay put back, those after are not touched).
Result<std::size_t> put_back_removed_entry(const std::vector<PersistenceRemoval>& records);

// Equal component by component, or the same once both are resolved.
bool same_file_path(const std::filesystem::path& a, const std::filesystem::path& b);
// Whether the entry's name, or its first 2 MiB (links followed), mention the
// target (in UTF-8 or UTF-16LE).
bool entry_mentions_target(const std::filesystem::path& entry, std::string_view target);
// Whether `bytes` hold the target's UTF-8 bytes or its UTF-16LE bytes at any
// offset.
bool bytes_mention_target(std::string_view bytes, std::string_view target);
bool editable_in_place(std::string_view kind, const std::filesystem::path& entry, std::string_view text);
bool is_desktop_entry(const std::filesystem::path& entry, std::string_view text);
// The disabled text of an entry, or nothing when no edit applies or nothing
// would change.
std::optional<std::string> disable_content_for_kind(std::string_view kind, const std::filesystem::path& entry,
                                                    std::string_view text, std::string_view target);
std::string disable_task_xml(std::string_view text);
std::string comment_out_target_lines(std::string_view text, std::string_view target);
Result<PersistenceRemoval> rewrite_entry_in_place(const std::filesystem::path& entry, std::string_view kind,
                                                  std::string_view old_text, std::string_view new_text);
Result<PersistenceRemoval> rename_entry_disabled(const std::filesystem::path& entry, std::string_view kind);

}  // namespace velk::removal

template <>
struct velk::json::RecordShape<velk::removal::PersistenceRemoval> {
  using T = velk::removal::PersistenceRemoval;
  static constexpr std::string_view name = "PersistenceRemoval";
  static constexpr auto fields = std::tuple{field("location", &T::location),
                                            field("kind", &T::kind),
                                            field("previousContent", &T::previousContent),
                                            field("removedAt", &T::removedAt),
                                            default_field("originalLocation", &T::originalLocation),
                                            default_field("renamed", &T::renamed),
                                            default_field("permissions", &T::permissions),
                                            nullable_field("schtasksEnable", &T::schtasksEnable),
                                            nullable_field("systemctlEnable", &T::systemctlEnable),
                                            nullable_field("launchctlLoad", &T::launchctlLoad)};
};
