/*
 * Carries out the smaller steps of a restore on the file system, on a set's manifest and on its
 * list of autostart records. An item is checked after its move, and one that fails can be sent
 * back and sealed again. Restored names are then taken out of "manifest.json" under the set's
 * lock, so the rewrite works from the text read under that same lock. Relinking comes last,
 * because it sorts the undo records by which paths were restored and which were found taken.
 * Failures come back as texts or outcome flags; only the move back swallows them.
 */
#include "quarantine/restore/restore_steps.h"

#include <algorithm>

#include <velk/platform/file_ops.h>
#include <velk/platform/file_security.h>

#include "quarantine/path_guard/quarantine_paths.h"
#include "quarantine/restore/saved_permissions.h"
#include "quarantine/sets/set_lock.h"
#include "support/files.h"
#include "velk/base/json/codec.h"
#include "velk/base/json/parse.h"
#include "velk/base/paths.h"
#include "velk/removal/action.h"
#include "velk/removal/perms.h"
#include "velk/removal/seal_tree.h"
#include "velk/removal/vault.h"

namespace velk::quarantine {

namespace fs = std::filesystem;
using platform::EntryKind;

namespace {

// 64 MiB (67,108,864 bytes), the bound passed when the manifest is read into memory.
constexpr std::uint64_t kManifestReadLimit = 64ull << 20;

// A path whose kind cannot be read counts as Other, not Missing. Callers therefore treat it as
// occupied: verification reports the copy as still present, and the move back is not tried onto
// it.
EntryKind kind_at(const fs::path& p) {
  EntryKind kind = EntryKind::Missing;
  if (platform::entry_kind(p, kind)) return EntryKind::Other;
  return kind;
}

}  // namespace

std::optional<std::string> verify_restored_item(const fs::path& quarantined, const fs::path& restored, bool check_size,
                                                std::uint64_t expected_size) {
  if (kind_at(quarantined) != EntryKind::Missing) return "the quarantine copy is still present";
  const EntryKind kind = kind_at(restored);
  if (kind == EntryKind::Missing) return "the restored item is not available at its original location";
  // Other kinds, including a path that could not be inspected, go on to the size check when one is
  // asked for.
  if (kind == EntryKind::Folder || kind == EntryKind::Link || !check_size) return std::nullopt;
  platform::FileInfo info{};
  // A failed stat falls through to the mismatch text, so an unreadable size never passes as a
  // match.
  if (!platform::stat_path(restored, info) && info.size == expected_size) return std::nullopt;
  return "the restored file size does not match the quarantined item";
}

void move_back_into_quarantine(const fs::path& restored, const fs::path& quarantined) {
  if (kind_at(restored) != EntryKind::Missing && kind_at(quarantined) == EntryKind::Missing) {
    (void)removal::move_without_replacing(restored, quarantined);
  }
  // The place is looked at again after the move, since its result is dropped. This seals both an
  // item just moved in and a copy that was there all along, and does nothing when the move left
  // the place empty.
  if (kind_at(quarantined) != EntryKind::Missing) (void)removal::reseal_tree(quarantined);
}

Status apply_saved_dacl(const fs::path& path, std::string_view sddl) {
  // Protection is read from the same text: "D:P(A;;FA;;;WD)" passes true, "D:AI(A;;FA;;;OW)"
  // passes false.
  const platform::SecurityStatus st = platform::file_security().apply_dacl_sddl(path, sddl, dacl_flags_protected(sddl));
  if (st.ok()) return {};
  switch (st.stage) {
    case platform::SecurityStatus::Stage::Parse:
      return err("could not parse the saved security descriptor");
    case platform::SecurityStatus::Stage::NoDacl:
      return err("saved security descriptor has no DACL");
    case platform::SecurityStatus::Stage::Apply:
      break;
  }
  return err("SetNamedSecurityInfoW " + std::to_string(st.os_error));
}

void remove_manifest_entries(json::Array& entries, const std::vector<std::string>& names) {
  std::erase_if(entries, [&](const json::Value& entry) {
    // Entries of an unexpected shape are kept, so a restore does not discard records it cannot
    // read.
    if (!entry.is_object()) return false;
    const json::Value* name = entry.find("quarantinedName");
    if (name == nullptr || !name->is_string()) return false;
    return std::find(names.begin(), names.end(), name->as_string()) != names.end();
  });
}

Result<std::size_t> drop_restored_entries(const fs::path& set, const std::vector<std::string>& names) {
  // Held until the function returns, so the read, the edit, the write and the sidecar removal form
  // one step for other holders of this lock.
  const SetManifestLock lock = lock_set_manifest(set);
  auto text = read_file_bounded(set / "manifest.json", kManifestReadLimit);
  if (!text) return err(text.error());
  auto value = json::parse(*text);
  if (!value) return err(value.error());
  // The cast only lifts the const of the lookup's result; the parsed document is a local,
  // non-const value, so editing it in place is allowed.
  json::Value* entries = value->is_object() ? const_cast<json::Value*>(value->find("entries")) : nullptr;
  if (entries == nullptr || !entries->is_array()) return err("manifest has no entries list");
  remove_manifest_entries(entries->as_array(), names);
  // Recomputed from what is left, not reduced by what went: sizes 10, 20 and 30 without the 20
  // give 40. An entry with no unsigned size adds nothing, and a manifest without the key does not
  // gain one.
  if (json::Value* total = const_cast<json::Value*>(value->find("totalBytes")); total != nullptr) {
    std::uint64_t sum = 0;
    for (const json::Value& e : entries->as_array()) {
      const json::Value* size = e.is_object() ? e.find("sizeBytes") : nullptr;
      if (size != nullptr && size->is_uint()) sum += size->as_uint();
    }
    *total = json::Value(sum);
  }
  // Written before any sidecar is removed, so a failed write returns with the sidecars of the
  // still listed items in place.
  if (auto st = atomic_write_private(set / "manifest.json", json::encode_pretty(*value)); !st) return err(st.error());
  for (const std::string& name : names) {
    // The name is checked as a leaf before it is joined to the set's path. A sidecar that cannot
    // be removed does not fail the call, as the manifest is already written.
    if (check_quarantine_leaf(name)) (void)removal::remove_permission_sidecar(set / utf8_path(name));
  }
  return entries->as_array().size();
}

RelinkOutcome relink_persistence_after_restore(const fs::path& set, const std::vector<std::string>& restored,
                                               const std::vector<std::string>& conflicts, bool all_gone,
                                               bool permission_failed, std::vector<std::string>& lines) {
  RelinkOutcome out;
  for (const std::string& path : conflicts) {
    out.notes.push_back(path +
                        " could not be put back because another file is now in its place. It stays in quarantine, "
                        "and its startup entries were left off so they cannot start the file that is there now.");
  }
  // The conflict notes are already in the outcome here, so they reach the caller even when no
  // record is touched.
  if ((restored.empty() && conflicts.empty()) || permission_failed) return out;

  const fs::path undo = set / "persistence-undo.json";
  const std::vector<removal::PersistenceRemoval> records = removal::load_undo_records(undo);
  const std::optional<std::string> notice = removal::damaged_undo_list_notice(undo);

  auto matches_any = [](const removal::PersistenceRemoval& r, const std::vector<std::string>& paths) {
    return std::any_of(paths.begin(), paths.end(), [&](const std::string& p) { return persistence_record_matches(r, p); });
  };
  std::vector<removal::PersistenceRemoval> put_back;
  std::size_t kept_off = 0;
  for (const auto& r : records) {
    const bool to_restored = matches_any(r, restored);
    const bool to_conflict = matches_any(r, conflicts);
    // A conflict outweighs a restored match: a record naming both paths stays off, because turning
    // it on could start the file that took the other's place.
    if (to_conflict) {
      ++kept_off;
    } else if (to_restored) {
      put_back.push_back(r);
    } else if (all_gone) {
      // A record tied to neither list goes back only when the set is empty and nothing conflicted.
      // With items remaining and no conflict it is left alone and not counted.
      if (conflicts.empty()) put_back.push_back(r);
      else ++kept_off;
    } else if (!conflicts.empty()) {
      ++kept_off;
    }
  }

  if (!put_back.empty()) {
    // Records are forgotten only after this call succeeds; on failure the undo list still holds
    // them for another try.
    auto done = removal::put_back_removed_entry(put_back);
    if (!done) {
      lines.push_back("persistence restore failed: " + done.error());
      out.failed = true;
      return out;
    }
    for (const auto& r : put_back) {
      if (auto st = removal::forget_undo_backup(undo, r); !st) {
        lines.push_back("persistence restore failed: " + st.error());
        out.failed = true;
        return out;
      }
    }
  }
  if (!put_back.empty()) lines.push_back("persistence restored: " + std::to_string(put_back.size()));
  if (kept_off != 0) lines.push_back("persistence kept off (file not put back): " + std::to_string(kept_off));
  if (notice) {
    lines.push_back("persistence record damaged: " + *notice);
    out.notes.push_back(*notice);
  }
  return out;
}

}  // namespace velk::quarantine
