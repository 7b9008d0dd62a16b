/*
 * Restores a quarantine set to its original places. The set is first scanned again, which can end
 * the call or ask for a second confirmation; then its manifest is read and the entries are handled
 * one after another. SetRestore carries the shared state through that loop: the report lines, what
 * was restored, what conflicted and whether permissions failed. An item that cannot be finished is
 * moved back and sealed again where possible. Afterwards startup entries are linked again,
 * restored items leave the records, and the collected state decides the answer.
 */
#include "quarantine/restore/restore.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <vector>

#include <velk/platform/file_ops.h>
#include <velk/platform/file_security.h>
#include <velk/platform/process_identity.h>

#include "protection/resident/pending_hits/pending_hits.h"
#include "protection/resident/resident.h"
#include "quarantine/path_guard/path_guard.h"
#include "quarantine/path_guard/quarantine_paths.h"
#include "quarantine/restore/behavior_receipts.h"
#include "quarantine/restore/restore_steps.h"
#include "quarantine/restore/saved_permissions.h"
#include "quarantine/restore_rescan/restore_rescan.h"
#include "quarantine/sets/set_records.h"
#include "quarantine/sets/sets.h"
#include "support/files.h"
#include "support/records/quarantine.h"
#include "velk/base/paths.h"
#include "velk/base/strings.h"
#include "velk/base/text.h"
#include "velk/removal/perms.h"
#include "velk/removal/seal.h"
#include "velk/removal/seal_tree.h"
#include "velk/removal/vault.h"

namespace velk::quarantine {

namespace fs = std::filesystem;

namespace {

// 64 << 20 is 67,108,864 bytes, or 64 MiB.
constexpr std::uint64_t kManifestReadLimit = 64ull << 20;

// An entry that cannot be examined counts as present. A destination that cannot be read is thus a
// conflict and not a free place, and an unreadable item keeps its set from being taken as empty.
bool present(const fs::path& p) {
  platform::EntryKind kind = platform::EntryKind::Missing;
  return platform::entry_kind(p, kind) || kind != platform::EntryKind::Missing;
}

bool has_text(const std::optional<std::string>& s) { return s && !trim_unicode_white_space(*s).empty(); }

bool keeps_descriptors() { return platform::file_security().form() == platform::AccessForm::Descriptors; }

// The owner the item's permission sidecar saved beside its mode, where
// there is one: the mode's set-id bits come back only with that owner.
removal::SavedPermissions saved_owner(const fs::path& item) {
  removal::SavedPermissions out;
  auto record = removal::read_permission_sidecar(item);
  // A failed read, no sidecar and a record that stands for "no sidecar" all leave the owner empty;
  // the mode is then applied without one.
  if (record && *record && !removal::is_no_sidecar(**record)) {
    out.unixOwner = (*record)->permissions.unixOwner;
    out.unixGroup = (*record)->permissions.unixGroup;
  }
  return out;
}

// The entry's saved access, applied in this system's form; with permission
// bits, the saved owner first where the process may.
Status apply_saved_access(const fs::path& path, const QuarantineEntry& entry, const removal::SavedPermissions& owner) {
  // With access lists, a missing text is an error here. With permission bits, a missing mode falls
  // back to owner-only access.
  if (keeps_descriptors()) {
    if (has_text(entry.originalSddl)) return apply_saved_dacl(path, *entry.originalSddl);
    return err("no saved access list");
  }
  if (entry.originalMode) {
    removal::SavedPermissions saved = owner;
    // The mask keeps the permission, set-id and sticky bits and drops the file type: 0100644
    // becomes 0644.
    saved.unixMode = *entry.originalMode & 07777;
    return removal::apply_saved_permissions(path, saved);
  }
  return removal::restrict_to_owner(path);
}

// The default access for the current user.
Status apply_default_access(const fs::path& path, const std::string& sid) {
  if (keeps_descriptors()) return apply_saved_dacl(path, default_restore_sddl(sid));
  return removal::restrict_to_owner(path);
}

// One instance serves a whole set. The item steps report through its lists instead of returning a
// status, so one failed entry does not stop the others.
struct SetRestore {
  std::vector<std::string> lines, restored, restored_names, conflicts;
  std::uint64_t bytes = 0;
  bool permission_failed = false;

  void kept(const std::string& display) {
    lines.push_back("Could not restore " + display + ". The item was kept safely in quarantine.");
  }
  // Besides the line, this sets permission_failed, which makes the whole restore answer as failed
  // even when other items came back.
  void permissions(const std::string& original) {
    lines.push_back("Could not restore permissions for " + original +
                    ". It is still in quarantine. Try again or contact VELK support.");
    permission_failed = true;
  }
  void not_secured() {
    lines.emplace_back(
        "The restore did not finish, and VELK could not fully secure this item in quarantine. Contact VELK support.");
  }
  // Seals the item again; when that fails, says so.
  bool resealed(const fs::path& src) {
    // Callers add their "kept safely" line only when this is true; on failure the line that the
    // item is not secured has already been written.
    if (removal::reseal_tree(src)) return true;
    not_secured();
    return false;
  }
  // Reached when the saved access could not be set at the destination and the move back failed
  // too. The file then stays outside quarantine, so it is listed as a pending hit; the wording
  // depends on whether that listing succeeded.
  void unsecured(const fs::path& dest) {
    PendingResidentHit hit{dest.string(), "quarantine-restore-incomplete", "Not back in quarantine", std::nullopt,
                           record_time_now()};
    if (pending_hit_append(resident_runtime_dir(), hit)) {
      lines.push_back("The restore did not finish. VELK could not restore this file's access settings at " +
                      dest.string() +
                      " or move it back into quarantine. It is listed in Harmful software scan so you can set it "
                      "aside again.");
    } else {
      lines.push_back("The restore did not finish. VELK could not restore this file's access settings at " +
                      dest.string() + ", move it back into quarantine, or add it to Harmful software scan. The file "
                      "is still at " + dest.string() + ".");
    }
  }
  void done(const QuarantineEntry& e) {
    lines.push_back("RESTORED: " + e.originalPath);
    restored.push_back(e.originalPath);
    restored_names.push_back(e.quarantinedName);
    bytes += e.sizeBytes;
  }

  // The item as it lies in the set: a link is the link itself, never what
  // it leads to (which may well be outside the set).
  Result<fs::path> source_in_set(const fs::path& root, std::string_view batch_id, const QuarantineEntry& e) {
    // Resolving follows links, which suits ordinary items. For a recorded link only the set's
    // folder is resolved, and the name is checked and added afterwards.
    if (!e.linkTarget) return resolve_quarantine_path(root, batch_id, e.quarantinedName);
    if (auto st = check_quarantine_leaf(e.quarantinedName); !st) return err(st.error());
    auto set = resolve_quarantine_path(root, batch_id);
    if (!set) return set;
    return *set / utf8_path(e.quarantinedName);
  }

  // Takes one entry from its checks to its final place. Until the move, each early return leaves
  // the item in the set; after it, a failure has to bring the item back first.
  void item(const fs::path& root, std::string_view batch_id, const QuarantineEntry& e) {
    auto src_checked = source_in_set(root, batch_id, e);
    if (!src_checked) {
      lines.push_back("REFUSED src " + e.quarantinedName + ": " + src_checked.error());
      return;
    }
    const fs::path src = *src_checked;
    // Read while the item still lies in the set under its own name, then used for both the source
    // and the destination.
    const removal::SavedPermissions owner = saved_owner(src);
    auto dest_checked = validate_restore_destination(e.originalPath);
    if (!dest_checked) {
      lines.push_back("REFUSED dest " + e.originalPath + ": " + dest_checked.error());
      return;
    }
    const fs::path dest = *dest_checked;
    // The protected check is made on the resolved destination, which can differ from the recorded
    // originalPath.
    if (is_protected_path(dest.string())) {
      lines.push_back("REFUSED dest (forbidden): " + dest.string());
      return;
    }
    if (present(dest)) {
      conflicts.push_back(e.originalPath);
      lines.push_back("CONFLICT: restore destination already exists: " + dest.string());
      return;
    }
    // Its missing folders are made now, never through a link.
    if (auto folder = open_restore_folder(dest); !folder) {
      lines.push_back("REFUSED dest " + e.originalPath + ": " + folder.error());
      return;
    }
    const std::string display = quarantined_original_name(e.originalPath, e.quarantinedName);
    platform::EntryInfo held;
    // Links are dealt with before the seal is opened. If the entry's information cannot be read,
    // the item goes on to the sealed path below.
    if (!platform::entry_info(src, held) && held.kind == platform::EntryKind::Link) {
      // A link goes back as the same link, by the rename alone; one whose
      // text is not what the set recorded stays where it is.
      if (!e.linkTarget || held.link_target != *e.linkTarget || !removal::move_without_replacing(src, dest)) {
        kept(display);
        return;
      }
      done(e);
      return;
    }
    if (!removal::open_sealed_tree(src)) {
      kept(display);
      return;
    }

    // A saved access text counts on either kind of system, a saved mode only where permission bits
    // are used. An entry with just the text on a permission-bits system takes this branch and ends
    // up with owner-only access.
    const bool saved = has_text(e.originalSddl) || (!keeps_descriptors() && e.originalMode);
    if (saved) {
      if (e.originalSddl) {
        for (const std::string& w : saved_permission_warnings(*e.originalSddl)) {
          lines.push_back("WARNING: " + e.originalPath + " \u2014 " + w);
        }
      }
      // Access is set while the item is still in the set, so a failure can be answered by sealing
      // it again without any move.
      if (!apply_saved_access(src, e, owner)) {
        (void)resealed(src);
        permissions(e.originalPath);
        return;
      }
      // Never over a file that appeared meanwhile; across volumes a checked
      // copy takes the rename's place.
      if (!removal::move_without_replacing(src, dest)) {
        if (resealed(src)) kept(display);
        return;
      }
      // Set again at the destination, because a checked copy across volumes is a new file. On
      // failure the item goes back; if that also fails, it is reported as unsecured.
      if (!apply_saved_access(dest, e, owner)) {
        if (!removal::move_without_replacing(dest, src)) {
          unsecured(dest);
          permission_failed = true;
          return;
        }
        (void)resealed(src);
        permissions(e.originalPath);
        return;
      }
      // A true answer means the restored item did not pass, so it is moved back.
      if (verify_restored_item(src, dest, true, e.sizeBytes)) {
        move_back_into_quarantine(dest, src);
        kept(display);
        return;
      }
      done(e);
      return;
    }

    // Without a saved record the item is moved first and given default access at the destination.
    if (!removal::move_without_replacing(src, dest)) {
      if (resealed(src)) kept(display);
      return;
    }
    const std::string sid = platform::process_identity().user_sid();
    // An unknown user id counts as a permission failure, since the default access is meant for
    // that user. The item goes back into quarantine.
    if (sid.empty() || !apply_default_access(dest, sid)) {
      move_back_into_quarantine(dest, src);
      permissions(e.originalPath);
      return;
    }
    if (verify_restored_item(src, dest, true, e.sizeBytes)) {
      move_back_into_quarantine(dest, src);
      kept(display);
      return;
    }
    lines.push_back("WARNING: no permission record for " + e.originalPath + "; restored with safe default permissions");
    done(e);
  }
};

ReclaimResult answer(bool ok, std::string summary, std::string detail, std::string command,
                     std::optional<std::string> batch, std::uint64_t bytes) {
  ReclaimResult r;
  r.ok = ok;
  r.summary = std::move(summary);
  r.detail = std::move(detail);
  r.command = std::move(command);
  r.batchId = std::move(batch);
  r.bytesMoved = bytes;
  return r;
}

}  // namespace

ReclaimResult quarantine_restore(std::string_view batch_id, const std::optional<std::string>& restore_confirmation) {
  const std::string id(batch_id);
  (void)recover_quarantine_sets();  // a set whose commit was cut short is restorable too
  const RescanDecision decision = rescan_before_restore(
      id, std::nullopt,
      restore_confirmation ? std::optional<std::string_view>(*restore_confirmation) : std::nullopt);
  // A failed check and a needed confirmation both end the call before any item is touched, but
  // only the second can be answered by calling again with a confirmation.
  if (const auto* failed = std::get_if<RescanFail>(&decision)) {
    return answer(false, "Could not check this item again before restore, so it stays in quarantine.",
                  failed->text, "quarantine_restore", id, 0);
  }
  if (const auto* needs = std::get_if<RescanNeedsConfirmation>(&decision)) {
    return answer(false,
                  !needs->stillDetected.empty()
                      ? "VELK still detects an item in this set as harmful software. Restore needs a second "
                        "confirmation."
                      : "VELK could not fully check an item in this set, so restore needs a second confirmation.",
                  restore_confirmation_detail(needs->stillDetected, needs->notChecked), "quarantine_restore", id, 0);
  }

  const fs::path root = quarantine_root();
  auto folder = resolve_quarantine_path(root, id);
  if (!folder) {
    return answer(false, "Refused quarantine restore (path policy).", folder.error(), "quarantine_restore",
                  std::nullopt, 0);
  }
  const fs::path manifest_path = *folder / "manifest.json";
  auto text = read_file_bounded(manifest_path, kManifestReadLimit);
  if (!text) {
    return answer(false, "Batch not found.", id + " (" + manifest_path.string() + ")", "quarantine_restore",
                  std::nullopt, 0);
  }
  auto batch = json::decode_text<QuarantineBatch>(*text);
  if (!batch) return answer(false, "Corrupt manifest.", "", "quarantine_restore", std::nullopt, 0);

  SetRestore run;
  for (const QuarantineEntry& e : batch->entries) run.item(root, id, e);
  // Looks at what is really in the folder instead of counting restored items: with three entries,
  // two restored and one in conflict, the third is still there and this is false. A name that
  // fails the leaf check counts as gone.
  const bool all_gone = std::none_of(batch->entries.begin(), batch->entries.end(), [&](const QuarantineEntry& e) {
    return check_quarantine_leaf(e.quarantinedName) && present(*folder / utf8_path(e.quarantinedName));
  });
  const RelinkOutcome relinked =
      relink_persistence_after_restore(*folder, run.restored, run.conflicts, all_gone, run.permission_failed, run.lines);
  // The restored items leave the set's records; a set left with nothing is
  // removed (unless startup entries that could not be put back are kept in it).
  if (!run.restored_names.empty()) {
    // The answer is the number of records left. A failure adds a line but does not turn the
    // restore into a failed one, because the files are already back.
    auto left = drop_restored_entries(*folder, run.restored_names);
    if (!left) {
      std::fputs(("quarantine restore list update failed: " + left.error() + "\n").c_str(), stderr);
      run.lines.emplace_back("Could not update the quarantine list after restore.");
    } else if (*left == 0 && all_gone && !relinked.failed) {
      (void)removal::remove_path(*folder);
    }
  }
  // One restored item is enough, so a set with one item back and one in conflict is still ok. A
  // permission or startup failure overrides that.
  const bool ok = !run.restored.empty() && !run.permission_failed && !relinked.failed;
  // The count is compared with the manifest as it was read above, so a single refused or
  // conflicting entry keeps the receipt and its undo backups.
  if (ok && run.restored.size() == batch->entries.size()) forget_behavior_response_of(id);

  std::string summary;
  if (!ok && run.permission_failed) {
    summary = "Restore failed: original permissions were not reapplied (" + id + ").";
  } else {
    // One item reads "Restored 1 item"; none at all reads "Restored 0 items", with ok already
    // false.
    const std::size_t n = run.restored.size();
    summary = (n == 1 ? std::string("Restored 1 item") : "Restored " + std::to_string(n) + " items") + " from " + id +
              (relinked.failed ? ", but startup entries could not be restored." : ".");
  }
  if (!relinked.notes.empty()) summary += " " + join(relinked.notes, " ");
  return answer(ok, std::move(summary), join(run.lines, "\n"), "restore \u2190 " + folder->string(), id, run.bytes);
}

}  // namespace velk::quarantine
