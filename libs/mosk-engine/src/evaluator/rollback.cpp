/*
 * Undoes what a set of processes did to protected files. For each path the earliest saved copy is
 * put back through a temporary file, an atomic-style replace and a digest check. What the
 * processes created, and renamed copies of files that were restored, are then moved into a
 * set-aside folder instead of being deleted. Restores come first because the later steps need the
 * list of restored paths, both to choose renamed copies and to leave restored files alone.
 */
#include "velk/mosk/rollback.h"

#include <algorithm>
#include <map>
#include <system_error>
#include <vector>

#include "support/hash.h"
#include "velk/base/hex.h"
#include "velk/base/text.h"
#include "velk/platform/file_ops.h"
#include "velk/base/paths.h"

namespace velk::mosk {
namespace {

namespace fs = std::filesystem;

std::string path_text(const fs::path& p) { return utf8_lossy(p.string()); }

std::string name_or_file(const fs::path& p) {
  const std::string name = p.filename().string();
  return name.empty() ? std::string("file") : name;
}

// One restore, steps 1 to 7.
RestoreOutcome restore_copy(const ProtectedCopy& copy) {
  // A failed digest, as for a deleted original, is no error here: it falls through to the restore,
  // which recreates the file.
  if (auto now = file_digest_hex(copy.original); now && *now == copy.sha256) return RestoreOutcome::already_intact();
  const fs::path parent = copy.original.parent_path();
  if (!parent.empty()) {
    if (const std::error_code ec = platform::make_private_dir(parent)) return RestoreOutcome::failed(ec.message());
  }
  // The temporary file sits in the original's own folder, so the final replace stays within one
  // directory.
  const fs::path temp = parent / utf8_path("." + name_or_file(copy.original) + std::string(kRestoreSuffix));
  // Made exclusively: whatever already lies at the name, a link included, is
  // neither followed nor replaced.
  if (const std::error_code ec = platform::copy_to_new_file(copy.blob, temp)) {
    // The temporary name is not removed on this path, since the failure may mean that someone
    // else's file already holds it.
    return RestoreOutcome::failed(ec.message());
  }
  {
    platform::OpenedFile out = platform::open_for_overwrite(temp);
    std::error_code ec = out.error;
    // Flushed before the replace, so the original's name does not come to point at contents that
    // are not yet on disk. A failed sync or close drops the temporary file and leaves the original
    // as it was.
    if (out.ok()) ec = platform::sync_file(out.fd.get());
    if (!ec && out.ok()) ec = out.fd.close();
    if (ec) {
      (void)platform::remove_file(temp);
      return RestoreOutcome::failed(ec.message());
    }
  }
  if (const std::error_code ec = platform::replace_file(temp, copy.original)) {
    (void)platform::remove_file(temp);
    return RestoreOutcome::failed(ec.message());
  }
  // Digested again under the final name, so Restored is returned just for a file that reads back
  // with the recorded hash.
  auto after = file_digest_hex(copy.original);
  if (!after) return RestoreOutcome::failed(after.error());
  if (*after != copy.sha256) return RestoreOutcome::failed(std::string(kRestoredMismatch));
  return RestoreOutcome::restored();
}

bool in(const std::vector<fs::path>& paths, const fs::path& p) {
  return std::find(paths.begin(), paths.end(), p) != paths.end();
}

// Moves one candidate into the set-aside folder; false when it stays.
bool set_aside(WriteCache& cache, const fs::path& candidate) {
  platform::EntryKind kind = platform::EntryKind::Missing;
  // The platform calls here return an error code that tests true on failure, so an entry that
  // cannot be examined stays in place.
  if (platform::entry_kind(candidate, kind)) return false;
  if (kind == platform::EntryKind::Missing || kind == platform::EntryKind::Folder ||
      kind == platform::EntryKind::Link) {
    return false;
  }
  const fs::path folder = cache.folder / utf8_path(kRolledBackFolder);
  if (platform::make_private_dir(folder)) return false;
  // The running number keeps equal file names apart: with next_blob at 7, "a.exe" becomes
  // "7-a.exe". It advances before the move is tried, so a failed attempt does not hand its name to
  // the next candidate.
  const fs::path destination = folder / utf8_path(std::to_string(cache.next_blob) + "-" + name_or_file(candidate));
  cache.next_blob += 1;
  // No error means the rename worked. Otherwise the file is copied and then removed; if the
  // removal fails, the copy exists but the candidate is reported as not moved.
  if (!platform::rename_no_replace(candidate, destination)) return true;
  if (platform::copy_to_new_file(candidate, destination)) return false;
  if (platform::remove_file(candidate)) return false;
  return true;
}

}  // namespace

Result<std::string> file_digest_hex(const fs::path& path) {
  auto fail = [&](const std::error_code& ec) { return Err{path_text(path) + ": " + ec.message()}; };
  platform::OpenedFile in = platform::open_for_read(path, platform::ReadWait::NoWait);
  if (!in.ok()) return fail(in.error);
  platform::FileInfo info;
  // Checked on the open descriptor and not on the path, so the file tested here is the one that
  // gets hashed.
  if (const std::error_code ec = platform::stat_fd(in.fd.get(), info)) return fail(ec);
  if (!info.regular) return Err{path_text(path) + ": not a regular file"};
  auto digest = sha256_of_open_file(in.fd.get());
  if (!digest) return fail(digest.error());
  return to_hex(std::span<const std::uint8_t>(digest->data(), digest->size()));
}

RollbackReport rollback_protected_writes(WriteCache& cache, const std::set<std::uint32_t>& pids) {
  RollbackReport report;
  if (pids.empty()) return report;
  // 1, 2. The earliest copy of each path made by one of the processes, by seq.
  std::map<fs::path, const ProtectedCopy*> earliest;
  for (const ProtectedCopy& c : cache.copies) {
    if (pids.count(c.pid) == 0) continue;
    auto [it, fresh] = earliest.emplace(c.original, &c);
    // The lowest blob number wins whatever the order of the list: copies 3 and 9 of one path
    // select 3, the state before the first recorded write.
    if (!fresh && c.blob_number < it->second->blob_number) it->second = &c;
  }
  std::vector<ProtectedCopy> selected;
  selected.reserve(earliest.size());
  for (const auto& [path, c] : earliest) selected.push_back(*c);
  std::stable_sort(selected.begin(), selected.end(),
                   [](const ProtectedCopy& a, const ProtectedCopy& b) { return a.blob_number < b.blob_number; });
  // 3, 4.
  std::vector<fs::path> restored;
  for (const ProtectedCopy& c : selected) {
    RestoreOutcome outcome = restore_copy(c);
    // AlreadyIntact counts as restored too, so renamed copies of an untouched original are still
    // collected below.
    if (outcome.kind != RestoreOutcome::Kind::Failed) restored.push_back(c.original);
    report.restores.push_back(RestoreResult{.path = c.original, .outcome = std::move(outcome)});
  }
  // 5. Renamed copies beside restored files, then created files.
  std::vector<fs::path> candidates;
  for (const RenameRecord& r : cache.renames) {
    if (r.pid && pids.count(*r.pid) != 0 && in(restored, r.source) && r.destination != r.source) {
      candidates.push_back(r.destination);
    }
  }
  for (const CreatedFile& f : cache.created) {
    if (f.pid && pids.count(*f.pid) != 0) candidates.push_back(f.path);
  }
  if (candidates.size() >= 2) {
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  }
  // 6.
  for (const fs::path& candidate : candidates) {
    // A path can be both created by a process and restored from a copy; moving it now would undo
    // the restore.
    if (in(restored, candidate)) continue;
    if (set_aside(cache, candidate)) report.set_aside.push_back(candidate);
  }
  return report;
}

std::string restore_outcome_debug(const RestoreOutcome& outcome) {
  switch (outcome.kind) {
    case RestoreOutcome::Kind::AlreadyIntact: return "AlreadyIntact";
    case RestoreOutcome::Kind::Restored: return "Restored";
    case RestoreOutcome::Kind::Failed: break;
  }
  std::string out = "Failed(\"";
  // Quotes and backslashes are escaped so the message stays one quoted string: a"b gives
  // Failed("a\"b").
  for (const char c : outcome.message) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out += "\")";
  return out;
}

}  // namespace velk::mosk
