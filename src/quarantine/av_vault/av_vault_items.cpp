/*
 * Lists, restores and deletes vault items from the ledger, where a newer row for an id replaces
 * the older ones. Listing and restore reach a copy through the same helper, which accepts only a
 * file directly in the vault root. A restore proves the copy, judges the destination, writes the
 * file and reads it back before it records anything. A delete settles consent and token first,
 * then hands the work to the engine. Both add their session log entry last, so a failed call
 * leaves none.
 */
#include "quarantine/av_vault/av_vault_items.h"

#include <map>
#include <optional>
#include <system_error>
#include <vector>

#include <velk/platform/file_ops.h>
#include <velk/platform/folder_walk.h>

#include "quarantine/av_vault/av_vault.h"
#include "quarantine/path_guard/path_guard.h"
#include "quarantine/path_guard/quarantine_paths.h"
#include "support/files.h"
#include "support/hash.h"
#include "support/path_within.h"
#include "velk/base/hex.h"
#include "velk/base/paths.h"
#include "velk/base/strings.h"
#include "velk/base/text.h"
#include "velk/removal/confirm.h"

namespace velk::quarantine {

namespace fs = std::filesystem;

namespace {

// 256 × 1,048,576 = 268,435,456 bytes; the listing holds the whole ledger text in memory, so the
// read is bounded.
constexpr std::uint64_t kLedgerReadLimit = 256ull << 20;

// The vault copy, opened in the vault folder itself without following a
// link at it.
struct OpenedCopy {
  platform::OpenedDir dir;
  platform::OpenedFile file;
};

Result<OpenedCopy> open_vault_copy(const fs::path& root, const std::string& vault_path) {
  const fs::path given(utf8_path(vault_path));
  const fs::path name = given.filename();
  // A path that cannot be resolved becomes empty. The root is tested for that on its own below,
  // because two empty paths would compare equal and pass.
  const fs::path real_root = canonical_path(root).value_or(fs::path());
  fs::path absolute_given;
  (void)platform::absolute(given, absolute_given);
  const fs::path real_parent = absolute_given.empty()
                                   ? fs::path()
                                   : canonical_path(absolute_given.parent_path()).value_or(fs::path());
  // With the root at /v/vault, a row naming /v/vault/1-ab passes, while /v/vault/sub/1-ab has
  // another parent and is refused.
  if (real_root.empty() || real_parent != real_root || !platform::anchored_name_ok(name)) {
    return err("vault path outside the quarantine folder");
  }
  // The file is opened by its bare name relative to this folder, so the path text from the row is
  // never opened itself.
  OpenedCopy copy{platform::open_dir_nofollow(real_root), {}};
  if (!copy.dir.ok()) return err(copy.dir.error.message());
  copy.file = platform::open_at_for_read(copy.dir.dir, name);
  if (!copy.file.ok()) return err(vault_path + ": " + copy.file.error.message());
  return copy;
}

Result<std::string> sha_of(int fd) {
  auto digest = sha256_of_open_file(fd);
  if (!digest) return err(digest.error().message());
  return to_hex(*digest);
}

}  // namespace

Status check_quarantine_id(std::string_view id) {
  // ".." is refused anywhere in the id, so "a..b" fails although it holds no separator.
  if (trim_unicode_white_space(id).empty() || id.find("..") != std::string_view::npos || id.find('/') != std::string_view::npos ||
      id.find('\\') != std::string_view::npos) {
    return err("quarantine id refused");
  }
  return {};
}

Result<std::vector<engine::VaultQuarantineRecord>> list_av_quarantine_items() {
  auto root = ensure_av_quarantine_root();
  if (!root) return err(root.error());
  std::vector<engine::VaultQuarantineRecord> merged;
  std::map<std::string, std::size_t> at;
  if (auto text = read_file_bounded(*root / "ledger.jsonl", kLedgerReadLimit)) {
    for (std::string_view line : split(*text, '\n')) {
      auto record = engine::parse_vault_record_line(line);
      if (!record) continue;
      // merged.size() is the index a new id is about to get. Rows A, B, A2, where A2 repeats A's
      // id, leave merged as A2, B: the newest content at the first position.
      auto [it, fresh] = at.try_emplace(record->id, merged.size());
      if (fresh) merged.push_back(std::move(*record));
      else merged[it->second] = std::move(*record);
    }
  }
  std::vector<engine::VaultQuarantineRecord> out;
  for (auto& r : merged) {
    // Filtered only after the merge; skipping such rows while reading would bring back an older,
    // still live row of the same id.
    if (r.restored || r.deleted) continue;
    // The ledger keeps no size: the size is that of the item's copy in the
    // vault folder (opened there without following a link or waiting); a
    // copy that is gone, or not in the vault, gives 0.
    if (r.sizeBytes == 0) {
      if (auto copy = open_vault_copy(*root, r.vaultPath)) {
        platform::FileInfo info;
        if (!platform::stat_fd(copy->file.fd.get(), info) && info.regular) r.sizeBytes = info.size;
      }
    }
    out.push_back(engine::quarantine_item_view(r));
  }
  return out;
}

Result<std::string> restore_av_quarantine_item(std::string_view id, SessionLog& log) {
  if (auto st = check_quarantine_id(id); !st) return err(st.error());
  auto root = ensure_av_quarantine_root();
  if (!root) return err(root.error());
  auto evidence = av_quarantine_evidence_path();
  if (!evidence) return err(evidence.error());
  auto found = engine::ledger_find(*root, id);
  if (!found) return err(found.error());
  engine::VaultQuarantineRecord record = std::move(*found);
  // A restored item is not refused here: its copy is kept, so it can be restored again once the
  // destination is free.
  if (record.deleted) return err("vault object already deleted");

  auto copy = open_vault_copy(*root, record.vaultPath);
  if (!copy) return err(copy.error());
  auto copy_sha = sha_of(copy->file.fd.get());
  if (!copy_sha) return err(copy_sha.error());
  // Compared before the destination is looked at, so a damaged copy leaves nothing to clean up.
  if (*copy_sha != record.sha256) return err("vault object hash mismatch; restore aborted");

  // The ledger row names the destination: it is judged like any restore's.
  auto checked = validate_restore_destination(record.originalPath);
  if (!checked) return err(checked.error());
  const fs::path destination = *checked;
  // The guard judges the path the check returned, which is the one the file is written to, and not
  // the row's text.
  if (is_protected_path(destination.string())) {
    return err("refused restore destination (forbidden): " + destination.string());
  }
  platform::EntryKind kind = platform::EntryKind::Missing;
  // An error from either look also refuses: the restore goes on only when both the row's path and
  // the checked path are known to be missing.
  if (platform::entry_kind(utf8_path(record.originalPath), kind) || kind != platform::EntryKind::Missing ||
      platform::entry_kind(destination, kind) || kind != platform::EntryKind::Missing) {
    return err("destination exists; restore aborted");
  }
  auto into = open_restore_folder(destination);
  if (!into) return err(into.error());
  const fs::path name = destination.filename();
  // Exclusive creation covers the time since the look above: a file that appeared meanwhile gives
  // file_exists and the same refusal.
  platform::OpenedFile out = platform::create_exclusive_at(*into, name, 0600);
  if (!out.ok()) {
    if (out.error == std::errc::file_exists) return err("destination exists; restore aborted");
    return err(destination.string() + ": " + out.error.message());
  }
  std::vector<std::uint8_t> buf(1 << 16);
  std::error_code ec = stream_open_file(copy->file.fd.get(), buf, [&](std::span<const std::uint8_t> piece) {
    return platform::write_all(out.fd.get(), piece);
  });
  if (!ec) ec = platform::sync_file(out.fd.get());
  if (auto close_ec = out.fd.close(); !ec) ec = close_ec;
  // The partial file is removed, or the next attempt would stop at "destination exists".
  if (ec) {
    (void)platform::remove_at(*into, name);
    return err(destination.string() + ": " + ec.message());
  }
  (void)platform::sync_dir(*into);

  // Read back through the same folder descriptor, so the proof concerns the folder just written
  // to. A mismatch removes the file, and the vault copy remains for another attempt.
  platform::OpenedFile back = platform::open_at_for_read(*into, name);
  if (!back.ok()) return err(destination.string() + ": " + back.error.message());
  auto restored_sha = sha_of(back.fd.get());
  if (!restored_sha) return err(restored_sha.error());
  if (*restored_sha != record.sha256) {
    (void)platform::remove_at(*into, name);
    return err("restored hash mismatch; destination removed");
  }

  // Marked only once the file is proven. If the ledger append fails, the caller gets that error
  // while the restored file stays in place and the item's newest row is unchanged.
  record.restored = true;
  record.status = engine::quarantine_status_word(record.restored, record.deleted);
  (void)engine::ledger_append(*evidence, "restore id=" + record.id + " sha256=" + record.sha256 +
                                             " restored_hash_matches=true");
  if (auto appended = engine::vault_record_append(*root, record); !appended) return err(appended.error());
  append_session_log_entry(log, "av_service", "action", "Restored AV quarantine item " + std::string(id),
                           "av_restore_quarantine_item", "ok", std::nullopt);
  return record.originalPath;
}

Status delete_av_quarantine_item(std::string_view id, bool consent, std::string_view token, SessionLog& log) {
  // Consent is judged before the token is used, so a refusal here leaves the token valid for a
  // second call.
  if (!consent) return err("permanent delete refused: explicit consent is required");
  // The token is tied to this id's text, so one issued for another item does not pass.
  if (auto st = removal::verify_purge_confirmation("av-quarantine:" + std::string(id), token); !st) return st;
  if (auto st = check_quarantine_id(id); !st) return st;
  auto root = ensure_av_quarantine_root();
  if (!root) return err(root.error());
  auto evidence = av_quarantine_evidence_path();
  if (!evidence) return err(evidence.error());
  auto deleted = engine::vault_delete(*root, id, *evidence);
  if (!deleted) return err(deleted.error());
  append_session_log_entry(log, "av_service", "action", "Permanently deleted AV quarantine item " + std::string(id),
                           "av_delete_quarantine_item", "consent=true token=consumed", std::nullopt);
  return {};
}

}  // namespace velk::quarantine
