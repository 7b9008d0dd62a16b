/*
 * Moves an item into a quarantine folder and back, sealing its content on the way in and opening
 * it on the way out. vault_move_in saves the item's access, tries a rename and goes on in
 * finish_renamed, or in finish_copied when the rename fails for a reason other than a taken name.
 * Both write the permission sidecar before sealing and undo their steps on failure.
 * restore_from_vault runs the other way and applies the saved access before it lets go of the
 * vault copy. A taken destination is refused rather than replaced, and a copied original is
 * removed last.
 */
#include "velk/removal/vault.h"

#include <cstdio>
#include <system_error>
#include <vector>

#include <velk/platform/file_ops.h>
#include <velk/platform/folder_walk.h>

#include "support/files.h"
#include "velk/base/strings.h"
#include "velk/removal/perms.h"
#include "velk/removal/seal.h"
#include "velk/removal/seal_tree.h"

namespace velk::removal {
namespace {

namespace fs = std::filesystem;
using platform::EntryKind;

// The line is put together first so that it reaches stderr in one call.
void warn(const std::string& text) {
  const std::string line = "velk-removal: " + text + "\n";
  std::fputs(line.c_str(), stderr);
}

std::string system_text(const fs::path& p, const std::error_code& ec) { return p.string() + ": " + ec.message(); }

// Leaves the location empty. Failures that leave the item somewhere other than where it started
// build a VaultFailure with a path themselves.
Err<VaultFailure> fail(std::string message) { return Err<VaultFailure>{VaultFailure{std::move(message), std::nullopt}}; }

// A bare name such as "a.bin" has an empty parent path, so there is nothing to make and the call
// succeeds.
Status make_parent(const fs::path& path) {
  const fs::path parent = path.parent_path();
  if (parent.empty()) return {};
  if (auto ec = platform::make_private_dir(parent)) return err(system_text(parent, ec));
  return {};
}

// The folder a restored item goes into, its missing folders made one at a
// time from the root without following a link.
Status make_destination_folder(const fs::path& destination) {
  const fs::path parent = destination.parent_path();
  if (parent.empty()) return {};
  fs::path absolute;
  // A relative parent is resolved first, because the walk below starts at the root and not at the
  // current folder.
  if (const std::error_code ec = platform::absolute(parent, absolute)) return err(system_text(parent, ec));
  const platform::OpenedDir dir = platform::open_dir_nofollow(absolute, platform::MissingDirs::Create);
  // This code means that a link was met on the way, so it gets a message of its own instead of the
  // system's text about link levels.
  if (dir.error == std::errc::too_many_symbolic_link_levels) {
    return err("restore refused: link on the destination path: " + parent.string());
  }
  if (!dir.ok()) return err(system_text(parent, dir.error));
  return {};
}

// copy_tree, telling whether `destination` itself was made here (so that a
// failed copy removes only what it made).
Status copy_tree_into(const fs::path& source, const fs::path& destination, bool& created) {
  // Cleared before the first early return, so a caller can trust the flag after a failure at
  // whichever step.
  created = false;
  EntryKind kind;
  if (auto ec = platform::entry_kind(source, kind)) return err(system_text(source, ec));
  // entry_kind reports a missing path as a kind and not as an error, so the usual system error is
  // made here for the message.
  if (kind == EntryKind::Missing) return err(system_text(source, std::make_error_code(std::errc::no_such_file_or_directory)));
  if (kind == EntryKind::Link) return err("refusing to copy a symlink");
  if (kind == EntryKind::Regular) {
    // A failure may mean that the name was already taken. The flag then stays false, and the
    // caller leaves alone an entry it did not make.
    if (auto ec = platform::copy_to_new_file(source, destination)) return err(system_text(destination, ec));
    created = true;
    return {};
  }
  if (kind != EntryKind::Folder) return err("not a file or directory");
  if (auto st = make_parent(destination); !st) return st;
  if (auto ec = platform::create_private_dir_exclusive(destination)) return err(system_text(destination, ec));
  // Set before the walk, so that a copy which fails halfway is known to the caller as a partial
  // folder to remove.
  created = true;
  // Depth first, no link followed: a link anywhere in the tree refuses the copy.
  platform::WalkOptions options;
  // An unreadable part must end the copy: callers remove the source after a success, and a skipped
  // entry would be lost with it.
  options.errors = platform::WalkErrors::Stop;
  Status failure;
  const platform::WalkResult walk = platform::FolderWalk(source, options).run([&](const platform::WalkEntry& e) {
    // The entry keeps its place below the root: with source /a/b, the entry /a/b/c/d goes to
    // destination/c/d. This relies on the walk giving a folder before what it holds.
    const fs::path to = destination / e.relative;
    if (e.kind == EntryKind::Link) {
      failure = err("refusing to copy a symlink");
    } else if (e.kind == EntryKind::Regular) {
      if (auto cec = platform::copy_to_new_file(e.path, to)) failure = err(system_text(to, cec));
    } else if (e.kind == EntryKind::Folder) {
      if (auto dec = platform::create_private_dir_exclusive(to)) failure = err(system_text(to, dec));
    } else {
      failure = err("not a file or directory");
    }
    // A Status is true on success, so the walk goes on while nothing has failed and stops at the
    // first failure, whose message is kept.
    return failure ? platform::WalkStep::Continue : platform::WalkStep::Stop;
  });
  // The callback's own failure comes first, as it names the entry that could not be copied; the
  // walk's error is looked at after it.
  if (!failure) return failure;
  if (walk.error) return err(system_text(walk.error_path, walk.error));
  return {};
}

// Puts a moved-in item back at its source. A file whose content was already
// sealed is opened first, so that the user gets their own bytes back, and
// the captured access is applied again to the rewritten file. When it cannot
// go back it stays in the vault, sealed.
Status put_back(const fs::path& vault, const fs::path& source, const std::optional<PermissionRecord>& captured) {
  // Remembers whether the file was written anew by the opening, since a plain rename keeps the
  // access and needs no repair.
  bool rewritten = false;
  if (is_sealed_payload(vault)) {
    WriteStatus opened = open_sealed_file(vault, vault, Placement::Replace);
    // An error that came after the opened content took its place does not end the roll-back: the
    // vault file is plain by then and can still go home.
    if (!opened && !opened.error().content_in_place()) return err(std::move(opened).error().message);
    rewritten = true;
  }
  // Another file may have appeared at the source since the move. It is not overwritten; the item
  // is sealed again and stays in the vault.
  if (auto ec = place_without_replacing(vault, source)) {
    (void)reseal_tree(vault);
    return err(system_text(source, ec));
  }
  if (rewritten && captured) {
    // A failure here is only a warning. The content is home, and an error would make rolled_back
    // report that the item is still in the vault.
    if (auto st = apply_permission_record(source, *captured); !st) {
      warn("warning: " + source.string() + " is back in place but " + st.error());
    }
  }
  return {};
}

// The failure of a move whose roll-back was tried.
Err<VaultFailure> rolled_back(std::string message, const Status& back, const fs::path& source, const fs::path& vault) {
  // A good roll-back leaves just the first failure to report. Otherwise the vault path goes into
  // the failure, so that the caller knows where the item is.
  if (back) return fail(std::move(message));
  warn("warning: could not put " + vault.string() + " back at " + source.string() + ": " + back.error());
  return Err<VaultFailure>{
      VaultFailure{std::move(message) + "; rollback also failed: the item is at " + vault.string(), vault}};
}

// Runs after the item already has its vault name, so each failure that ends it must first try to
// move the item back.
VaultStatus finish_renamed(const fs::path& source, const fs::path& vault, const std::optional<PermissionRecord>& captured,
                           const PermissionRecord& record) {
  if (auto st = write_permission_sidecar(vault, record); !st) {
    // With captured access a lost sidecar would lose the only record of it, so the move is undone.
    // Without it the record is just the marker for "nothing saved", and a warning is enough.
    if (captured) {
      const Status back = put_back(vault, source, captured);
      if (back) (void)remove_permission_sidecar(vault);
      return rolled_back(st.error(), back, source, vault);
    }
    warn("warning: quarantined " + vault.string() + " but could not write the no-sidecar record: " + st.error());
  }
  if (auto st = seal_payload_file(vault); !st) {
    const Status back = put_back(vault, source, captured);
    // The sidecar goes only when the item has left the vault; if the roll-back failed, the item
    // still needs it for a later restore.
    if (back) (void)remove_permission_sidecar(vault);
    return rolled_back(st.error(), back, source, vault);
  }
  (void)restrict_to_owner_if_present(vault.parent_path());
  return {};
}

// Works on a copy while the source stays whole. Until the last step, undoing means no more than
// deleting what was made in the vault.
VaultStatus finish_copied(const fs::path& source, const fs::path& vault, EntryKind kind,
                          const std::optional<PermissionRecord>& captured, const PermissionRecord& record,
                          const std::string& rename_error) {
  bool created = false;
  if (auto st = copy_tree_into(source, vault, created); !st) {
    // The source is whole; a partial copy is not left in the vault.
    if (created) (void)remove_path(vault);
    return fail("rename failed (" + rename_error + "); copy failed (" + st.error() + ")");
  }
  auto drop_copy = [&] {
    (void)remove_path(vault);
    (void)remove_permission_sidecar(vault);
  };
  // Unlike a rename, a copy does not bring the access along, so the captured record is applied to
  // it. No sidecar exists yet, which is why a failure here removes just the copy.
  if (captured) {
    if (auto st = apply_permission_record(vault, *captured); !st) {
      (void)remove_path(vault);
      return fail("quarantine copy did not keep original permissions: " + st.error());
    }
  }
  if (auto st = write_permission_sidecar(vault, record); !st) {
    if (captured) {
      drop_copy();
      return fail(st.error());
    }
    warn("warning: quarantined " + vault.string() + " but could not write the no-sidecar record: " + st.error());
  }
  if (auto st = seal_payload_file(vault); !st) {
    drop_copy();
    return fail(st.error());
  }
  (void)restrict_to_owner_if_present(vault.parent_path());
  // The two kinds differ in how removal can fail. A folder may lose some entries before the error,
  // while a single file is either gone or still whole, so only then may the copy be dropped.
  if (kind == EntryKind::Folder) {
    // Once the source's removal has begun the vault copy is the item: it is
    // never removed, and the caller learns that both places hold parts.
    if (auto st = remove_path(source); !st) {
      return Err<VaultFailure>{VaultFailure{"copied into quarantine but the original could only be partly removed: " +
                                                st.error() + "; the complete copy stays at " + vault.string(),
                                            vault}};
    }
  } else if (auto ec = platform::remove_file(source)) {
    drop_copy();
    return fail("copied into quarantine but the original could not be moved, so the copy was removed: " +
                system_text(source, ec));
  }
  return {};
}

}  // namespace

// Checks the source and the vault name before it changes anything. A failure that carries a path
// means the item, or its complete copy, is at that path in the vault.
VaultStatus vault_move_in(const fs::path& source, const fs::path& vault) {
  EntryKind kind;
  // An error while looking at the source is reported as missing too.
  if (platform::entry_kind(source, kind) || kind == EntryKind::Missing) {
    return fail("quarantine source missing: " + source.string());
  }
  EntryKind taken;
  if (auto ec = platform::entry_kind(vault, taken)) return fail(system_text(vault, ec));
  // This gives an early, clear answer. The name can still be taken later, so the file_exists
  // checks after each place_without_replacing have the last word.
  if (taken != EntryKind::Missing) return fail("quarantine destination already exists: " + vault.string());
  if (auto st = make_parent(vault); !st) return fail(st.error());
  if (kind == EntryKind::Link) {
    // The link itself moves, by the rename alone: nothing it leads to is
    // touched, and it holds nothing to seal or access to save.
    const std::error_code moved = place_without_replacing(source, vault);
    if (moved == std::errc::file_exists) return fail("quarantine destination already exists: " + vault.string());
    if (moved) return fail("could not move the link " + source.string() + ": " + moved.message());
    return {};
  }

  // Stays empty when the access could not be saved. The finish functions read that as leave to go
  // on without a sidecar.
  std::optional<PermissionRecord> captured;
  {
    PermissionRecord record;
    Status st;
    // The children come first, then the item itself. One failure drops the whole record, so a
    // half-filled one is never written. This must happen before the move, while the paths still
    // lead to the source.
    if (kind == EntryKind::Folder) st = capture_child_permissions(source, source, record.children);
    if (st) {
      auto own = capture_permissions(source);
      if (own) {
        record.permissions = std::move(*own);
      } else {
        st = err(std::move(own).error());
      }
    }
    if (st) {
      captured = std::move(record);
    } else {
      warn("warning: could not capture permissions for " + source.string() + ": " + st.error() +
           "; recording no sidecar");
    }
  }
  // What is written in either case: the saved access, or a marker that restore_from_vault later
  // treats as no record.
  const PermissionRecord record = captured ? *captured : no_sidecar_record();

  const std::error_code moved = place_without_replacing(source, vault);
  if (moved == std::errc::file_exists) return fail("quarantine destination already exists: " + vault.string());
  if (!moved) return finish_renamed(source, vault, captured, record);
  // Any other rename error, such as a vault on a different volume, leads to the copy; its text is
  // passed on for the message should the copy fail as well.
  return finish_copied(source, vault, kind, captured, record, moved.message());
}

// Takes one of two routes. A sealed single file is opened straight into a new destination, with
// the vault file untouched until the end. Anything else is opened inside the vault and then
// renamed or copied out.
RestoreResult restore_from_vault(const fs::path& vault, const fs::path& destination) {
  EntryKind taken;
  if (auto ec = platform::entry_kind(destination, taken)) return fail(system_text(destination, ec));
  if (taken != EntryKind::Missing) return fail("restore destination already exists: " + destination.string());
  // Read before anything changes. A sidecar that cannot be read stops the restore, while an absent
  // one only leads to a warning and inherited permissions.
  auto read = read_permission_sidecar(vault);
  if (!read) {
    return fail("refusing restore: permission sidecar unreadable for " + permission_sidecar_path(vault).string() + ": " +
                read.error());
  }
  std::optional<PermissionRecord> record = std::move(*read);
  if (record && is_no_sidecar(*record)) record.reset();
  std::optional<std::string> warning;
  if (!record) {
    warning = "warning: no permission sidecar for " + vault.string() + "; restoring with safe default permissions";
  }
  // Works on the destination path, so it can be called only once the restored item is there.
  auto apply_access = [&]() -> Status {
    return record ? apply_permission_record(destination, *record) : inherit_parent_permissions(destination);
  };
  const std::string not_restored = "restore failed and was rolled back; original permissions were not restored: ";

  EntryKind kind = EntryKind::Missing;
  (void)platform::entry_kind(vault, kind);
  if (kind == EntryKind::Regular && is_sealed_payload(vault)) {
    if (auto st = make_destination_folder(destination); !st) return fail(st.error());
    WriteStatus written = open_sealed_file(vault, destination, Placement::NewOnly);
    if (!written) {
      // The name was taken after the first check. That entry belongs to someone else, so it is
      // reported and not removed.
      if (written.error().kind == WriteFailure::Kind::TargetTaken) {
        return fail("restore destination already exists: " + destination.string());
      }
      // Nothing is left half-restored: the vault is unchanged.
      if (written.error().content_in_place()) (void)remove_path(destination);
      return fail(std::move(written).error().message);
    }
    // The vault file is still sealed and whole here, so deleting the new file is a full roll-back.
    if (auto st = apply_access(); !st) {
      (void)remove_path(destination);
      return fail(not_restored + st.error());
    }
    (void)remove_path(vault);
    (void)remove_permission_sidecar(vault);
    return RestoreOutcome{warning};
  }

  // A folder, or a file that is not sealed: opened in place and moved.
  auto resealed = [&](std::string message) {
    // Used once the tree may have been opened in place: the vault must not keep plain content
    // after a failure. If sealing again fails too, the message says so.
    if (auto st = reseal_tree(vault); !st) message += "; the item could not be fully sealed again (" + st.error() + ")";
    return fail(std::move(message));
  };
  if (auto st = make_destination_folder(destination); !st) return fail(st.error());
  if (auto st = open_sealed_tree(vault); !st) return fail("restore failed; the item stays in quarantine: " + st.error());
  const std::error_code moved = place_without_replacing(vault, destination);
  if (moved == std::errc::file_exists) return resealed("restore destination already exists: " + destination.string());
  if (!moved) {
    if (auto st = apply_access(); !st) {
      // The item was renamed, so the destination holds the only copy and must be moved back, not
      // deleted. If that fails, its new path is reported.
      if (auto back = place_without_replacing(destination, vault)) {
        return Err<VaultFailure>{VaultFailure{"file is at " + destination.string() +
                                                  " but original permissions were not restored (" + st.error() +
                                                  "); rollback also failed (" + back.message() + ")",
                                              destination}};
      }
      return resealed(not_restored + st.error());
    }
    (void)remove_permission_sidecar(vault);
    if (warning) warn(*warning);
    return RestoreOutcome{warning};
  }

  // The rename failed for another reason than a taken name, so a copy is made and the opened vault
  // item kept until the copy has its access.
  bool created = false;
  if (auto st = copy_tree_into(vault, destination, created); !st) {
    if (created) (void)remove_path(destination);
    return resealed("rename failed (" + moved.message() + "); copy failed (" + st.error() + ")");
  }
  if (auto st = apply_access(); !st) {
    (void)remove_path(destination);
    return resealed(not_restored + st.error());
  }
  if (kind == EntryKind::Folder) {
    // Once the vault copy's removal has begun the restored copy is the item.
    if (auto st = remove_path(vault); !st) {
      (void)reseal_tree(vault);
      const std::string partly = "warning: restored " + destination.string() + " but the quarantine copy at " +
                                 vault.string() + " could only be partly removed: " + st.error();
      // The restore still counts as done. An earlier sidecar warning is kept and joined to this
      // one with "; ".
      warning = warning ? *warning + "; " + partly : partly;
    }
  } else if (auto ec = platform::remove_file(vault)) {
    (void)remove_path(destination);
    return resealed("restore failed and was rolled back; the quarantine copy could not be removed: " +
                    system_text(vault, ec));
  }
  (void)remove_permission_sidecar(vault);
  if (warning) warn(*warning);
  return RestoreOutcome{warning};
}

// A plain move with neither sealing nor sidecar: a rename first, then a copy followed by removal
// of the source.
Status move_without_replacing(const fs::path& source, const fs::path& destination) {
  EntryKind kind;
  if (auto ec = platform::entry_kind(source, kind)) return err(system_text(source, ec));
  if (kind == EntryKind::Missing) return err(system_text(source, std::make_error_code(std::errc::no_such_file_or_directory)));
  const std::error_code moved = place_without_replacing(source, destination);
  if (!moved) return {};
  if (moved == std::errc::file_exists) return err("destination already exists: " + destination.string());
  bool created = false;
  if (auto st = copy_tree_into(source, destination, created); !st) {
    if (created) (void)remove_path(destination);
    return err("rename failed (" + moved.message() + "); copy failed (" + st.error() + ")");
  }
  if (kind == EntryKind::Regular) {
    platform::FileInfo from{}, to{};
    const std::error_code a = platform::stat_path(source, from);
    const std::error_code b = platform::stat_path(destination, to);
    // Sizes are compared before the source goes, so a file that grew from 4,096 to 5,000 bytes
    // after the copy is kept, as is one that cannot be examined.
    if (a || b || from.size != to.size) {
      (void)remove_path(destination);
      return err("copy of " + source.string() + " did not match; the original was left in place");
    }
  }
  if (auto st = remove_path(source); !st) {
    // A single file that would not go is still whole, so the copy is dropped. A folder may have
    // lost parts already, so its complete copy stays.
    if (kind == EntryKind::Regular) {
      (void)remove_path(destination);
      return err("copied but the original could not be removed, so the copy was removed: " + st.error());
    }
    return err("copied to " + destination.string() + " but the original could only be partly removed: " + st.error());
  }
  return {};
}

Status copy_tree(const fs::path& source, const fs::path& destination) {
  bool created = false;
  // The flag is dropped here, so what a failed copy has made stays at the destination for the
  // caller to handle.
  return copy_tree_into(source, destination, created);
}

// A missing path counts as success, which lets clean-up code call this without looking first. A
// link is not a Folder here, so it goes through remove_file and its target is not walked.
Status remove_path(const fs::path& path) {
  EntryKind kind;
  if (auto ec = platform::entry_kind(path, kind)) return err(system_text(path, ec));
  if (kind == EntryKind::Missing) return {};
  if (kind == EntryKind::Folder) {
    if (const std::error_code ec = platform::remove_all(path)) return err(system_text(path, ec));
    return {};
  }
  if (auto ec = platform::remove_file(path)) return err(system_text(path, ec));
  return {};
}

// Judges by wording alone: "Permission denied" matches in its lower-case form, and so does "not
// restored" from the messages above. Rewording those messages can change the answer.
bool mentions_permission_failure(std::string_view message) {
  const std::string lower = to_lower_ascii(message);
  return lower.find("permission") != std::string::npos || lower.find("not restored") != std::string::npos;
}

}  // namespace velk::removal
