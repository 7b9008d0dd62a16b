// The undo store: one record file per disabled entry, the migration of the
// older single-file list and the setting-aside of a damaged one.
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <system_error>

#include <velk/platform/file_ops.h>
#include <velk/platform/folder_walk.h>

#include "action_internal.h"
#include "support/clock.h"
#include "support/files.h"
#include "velk/base/fnv.h"
#include "velk/base/paths.h"
#include "velk/base/text.h"
#include "velk/removal/action.h"
#include "velk/removal/seal.h"

namespace velk::removal {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDefaultListName = "undo.json";

// Gives the name that the parts folder and the set-aside copy are built from. A path ending in a
// separator has no file name and falls back to the default, so "state/" works with "undo.json"
// inside "state", the folder list_folder returns for it.
std::string list_name(const fs::path& undo_list) {
  const std::string name = undo_list.filename().string();
  return name.empty() ? std::string(kDefaultListName) : name;
}

// A bare "undo.json" has an empty parent; "." stands in for it so that the folder can be listed as
// well as joined to a name.
fs::path list_folder(const fs::path& undo_list) {
  fs::path parent = undo_list.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

fs::path record_path(const fs::path& undo_list, const PersistenceRemoval& record) {
  return undo_parts_folder(undo_list) / utf8_path(undo_record_file_name(record));
}

// A path that cannot be examined counts as not regular, which is how the migration comes to treat
// a missing list as nothing to do.
bool is_regular(const fs::path& path) {
  platform::FileInfo info;
  return !platform::stat_path(path, info) && info.regular;
}

// The name P is set aside under: "<name>.corrupt-<seconds>", then
// "…-<seconds>-N". Placed with the rename that never replaces, so a list set
// aside by someone else in the same second is never overwritten.
Result<fs::path> set_aside(const fs::path& undo_list) {
  const std::string stem = list_name(undo_list) + ".corrupt-" + std::to_string(unix_now_secs());
  for (int n = 0; n <= kNumberedDisabledNames; ++n) {
    const fs::path candidate = list_folder(undo_list) / utf8_path(n == 0 ? stem : stem + "-" + std::to_string(n));
    // Only a taken name moves on to the next number; a different error ends the search at once.
    const std::error_code ec = place_without_replacing(undo_list, candidate);
    if (!ec) return candidate;
    if (ec != std::errc::file_exists) return err(detail::system_text(undo_list, ec));
  }
  return err(detail::system_text(undo_list, std::make_error_code(std::errc::file_exists)));
}

}  // namespace

fs::path undo_parts_folder(const fs::path& undo_list) { return list_folder(undo_list) / utf8_path(list_name(undo_list) + ".parts"); }

// The name is a hash of five fields joined by "|", so the same record gives the same file: writing
// it again replaces that file, and forget_undo_backup finds it without a listing. Changing the
// field order, the separators or the "true"/"false" text would orphan records already on disk. The
// hash is padded to 16 hex digits, so 0x1f becomes "000000000000001f.json".
std::string undo_record_file_name(const PersistenceRemoval& r) {
  std::uint64_t h = kFnv1a64OffsetBasis;
  for (std::string_view piece : {std::string_view(r.kind), std::string_view("|"), std::string_view(r.location),
                                 std::string_view("|"), std::string_view(r.originalLocation), std::string_view("|"),
                                 std::string_view(r.removedAt), std::string_view("|"),
                                 std::string_view(r.renamed ? "true" : "false")}) {
    h = fnv1a64_update(h, piece);
  }
  return fmt::format("{:016x}.json", h);
}

std::string encode_undo_record(const PersistenceRemoval& record) { return json::encode_pretty(record); }

Result<PersistenceRemoval> parse_undo_record(std::string_view text) { return json::decode_text<PersistenceRemoval>(text); }

Result<std::vector<PersistenceRemoval>> parse_legacy_undo_list(std::string_view text) {
  return json::decode_text<std::vector<PersistenceRemoval>>(text);
}

// Makes the parts folder private before a record goes into it, then replaces a file of the same
// name in one step.
Status write_undo_record(const fs::path& undo_list, const PersistenceRemoval& record) {
  const fs::path folder = undo_parts_folder(undo_list);
  if (auto ec = platform::make_private_dir(folder)) return err(detail::system_text(folder, ec));
  return detail::write_text_atomically(folder / utf8_path(undo_record_file_name(record)), encode_undo_record(record));
}

// Turns the single list into record files and deletes the list last. Since record names depend on
// content, a run that was cut short can be repeated: it rewrites the same files and verifies them
// again. A missing list is success.
Status migrate_legacy_undo_list(const fs::path& undo_list) {
  if (!is_regular(undo_list)) return {};
  auto text = read_file_bounded(undo_list, detail::kUndoFileLimit);
  if (!text) return err(std::move(text).error());
  auto records = parse_legacy_undo_list(*text);
  if (!records) {
    // A list that does not parse is moved out of the way, so a later call finds no list and can go
    // on; this call still reports an error that names the kept copy.
    auto kept = set_aside(undo_list);
    if (!kept) return err(std::move(kept).error());
    return err("legacy undo file could not be read (" + records.error() + "); kept as " + kept->string());
  }
  for (const PersistenceRemoval& r : *records) {
    if (auto st = write_undo_record(undo_list, r); !st) return st;
  }
  // Reads back after the last write, not in the loop above, so that two different entries sharing
  // one file name are caught: the second has overwritten the first, which then fails the
  // comparison. Identical entries pass and end up as one file.
  for (const PersistenceRemoval& r : *records) {
    const fs::path file = record_path(undo_list, r);
    auto back = read_file_bounded(file, detail::kUndoFileLimit);
    if (!back) return err(std::move(back).error());
    auto parsed = parse_undo_record(*back);
    if (!parsed) {
      return err("undo record " + file.string() + " did not verify (" + parsed.error() + "); legacy file kept");
    }
    if (*parsed != r) return err("undo record " + file.string() + " did not verify; legacy file kept");
  }
  if (auto ec = platform::remove_file(undo_list)) return err(detail::system_text(undo_list, ec));
  return {};
}

// A failed migration is warned about, not returned, and the record files that are present are
// still loaded. One unreadable record does not hide the others.
std::vector<PersistenceRemoval> load_undo_records(const fs::path& undo_list) {
  if (auto st = migrate_legacy_undo_list(undo_list); !st) detail::warn(st.error());
  std::vector<PersistenceRemoval> out;
  const fs::path folder = undo_parts_folder(undo_list);
  std::vector<fs::path> files;
  (void)platform::list_folder(folder, platform::ListFolderLink::Follow, [&](const platform::ListedEntry& e) {
    files.push_back(folder / e.name);
    return true;
  });
  for (const fs::path& file : files) {
    // A temporary left here by an atomic write ends in ".tmp" and is passed over by this test.
    if (file.extension() != ".json") continue;
    auto text = read_file_bounded(file, detail::kUndoFileLimit, platform::ReadWait::NoWait);
    if (!text) {
      detail::warn("undo record " + file.string() + " could not be read (" + text.error() + "); skipped and kept");
      continue;
    }
    auto record = parse_undo_record(*text);
    if (!record) {
      detail::warn("undo record " + file.string() + " could not be read (" + record.error() + "); skipped and kept");
      continue;
    }
    out.push_back(std::move(*record));
  }
  // Orders by removedAt, smallest first; equal values keep the order the folder listing gave.
  std::stable_sort(out.begin(), out.end(),
                   [](const PersistenceRemoval& a, const PersistenceRemoval& b) { return a.removedAt < b.removedAt; });
  return out;
}

Status save_removal_records(const fs::path& undo_list, const std::vector<PersistenceRemoval>& records) {
  if (auto st = migrate_legacy_undo_list(undo_list); !st) {
    // A failed migration leaves one of two states. If the list is still there, it may hold entries
    // not yet converted, so nothing is saved; if it was set aside as damaged, its content is kept
    // under the other name and the new records can be written.
    if (is_regular(undo_list)) return st;
    detail::warn(st.error());
  }
  // Stops at the first failure and leaves the records before it on disk; a retry writes them again
  // under the same names.
  for (const PersistenceRemoval& r : records) {
    if (auto st = write_undo_record(undo_list, r); !st) return st;
  }
  return {};
}

// Recomputes the file name from the record, so the hashed fields must be unchanged since it was
// written. A file already gone, or something other than a regular file under that name, counts as
// success.
Status forget_undo_backup(const fs::path& undo_list, const PersistenceRemoval& record) {
  const fs::path file = record_path(undo_list, record);
  platform::EntryKind kind;
  if (platform::entry_kind(file, kind) || kind != platform::EntryKind::Regular) return {};
  if (auto ec = platform::remove_file(file)) return err(detail::system_text(file, ec));
  return {};
}

std::optional<std::string> damaged_undo_list_notice(const fs::path& undo_list) {
  const std::string name = undo_list.filename().string();
  if (name.empty()) return std::nullopt;
  const std::string prefix = utf8_lossy(name) + ".corrupt-";
  bool damaged = false;
  (void)platform::list_folder(list_folder(undo_list), platform::ListFolderLink::Follow,
                              [&](const platform::ListedEntry& e) {
                                // Stops the listing at the first match, for example
                                // "undo.json.corrupt-1700000000" for a list named "undo.json".
                                // Both names go through utf8_lossy, so bytes that are not valid
                                // UTF-8 compare in the same form.
                                damaged = utf8_lossy(e.name.string()).starts_with(prefix);
                                return !damaged;
                              });
  if (damaged) return std::string(kDamagedUndoListNotice);
  return std::nullopt;
}

namespace detail {

std::string system_text(const fs::path& path, const std::error_code& ec) { return path.string() + ": " + ec.message(); }

void warn(std::string_view text) {
  std::string line = "velk-removal: ";
  // One line, whatever the message holds.
  for (char c : text) line += (c == '\n' || c == '\r') ? ' ' : c;
  line += '\n';
  std::fputs(line.c_str(), stderr);
}

Status write_text_atomically(const fs::path& path, std::string_view text) {
  WriteStatus written = write_file_atomically(
      path, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  // The failure kind is dropped here, so the status alone does not tell a caller whether the
  // content had already reached its place.
  if (!written) return err(std::move(written).error().message);
  return {};
}

}  // namespace detail

}  // namespace velk::removal
