/*
 * Takes timed copies of a volume's files and brings the volume back to one of them. snapshot_take
 * copies the files into a folder named by volume and time and writes the manifest last.
 * snapshot_restore_plan compares that manifest with the present files by SHA-256 and returns a
 * list of changes without making any; snapshot_restore_apply then carries the list out and reports
 * on each file. Every path into the store goes through the canonical volume path, because the
 * folder name is a hash of it.
 */
#include "dravik/snapshots.h"

#include <algorithm>
#include <optional>
#include <set>
#include <span>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "dravik/gate.h"
#include "dravik/probe.h"
#include "support/files.h"
#include "support/hash.h"
#include "support/path_within.h"
#include "velk/base/hex.h"
#include "velk/base/text.h"
#include "velk/platform/file_ops.h"
#include "velk/platform/folder_walk.h"
#include "velk/base/paths.h"

namespace velk::dravik {
namespace fs = std::filesystem;

namespace {

RollbackError failed(std::string text) { return RollbackError::failure(std::move(text)); }
Err<RollbackError> fail(std::string text) { return Err<RollbackError>{failed(std::move(text))}; }
Err<RollbackError> fail(std::error_code ec) { return fail(ec.message()); }

// A path as UTF-8 text, whatever cannot be decoded replaced by U+FFFD.
template <class Native>
std::string native_text(const Native& native) {
  // std::filesystem stores paths as wide characters on Windows and as bytes elsewhere, so each
  // form needs its own conversion.
  if constexpr (std::is_same_v<typename Native::value_type, wchar_t>) {
    std::vector<std::uint16_t> units(native.begin(), native.end());
    return utf16_to_utf8_lossy(units);
  } else {
    return utf8_lossy(native);
  }
}

std::string path_text(const fs::path& p) { return native_text(p.native()); }

// One 1 MiB piece buffer per thread for every digest and copy of a walk,
// made once rather than per file.
std::span<std::uint8_t> piece_buffer() {
  // Callers on one thread share these bytes, so nothing read into them survives the next digest or
  // copy that borrows the buffer.
  thread_local std::vector<std::uint8_t> buffer(1u << 20);
  return buffer;
}

// SHA-256 of a regular file's bytes as lower-case hex; a FIFO, device or
// folder is refused without waiting on it.
Result<std::string> file_digest(const fs::path& path) { return sha256_regular_file_hex(path); }

RollbackResult<fs::path> canonical_of(const fs::path& p) {
  fs::path out;
  if (std::error_code ec = platform::canonical_path(p, out)) return fail(ec);
  return out;
}

// Gives <store>/<16 hex digits>/<time>. The volume must already be canonical, or the same folder
// would be looked up under another key.
fs::path snapshot_folder(const fs::path& store, const fs::path& canonical_volume, std::uint64_t ts_ms) {
  return store / utf8_path(volume_key(canonical_volume)) / std::to_string(ts_ms);
}

// Reads `<folder>/manifest.json` within its bound.
RollbackResult<Manifest> read_manifest_in(const fs::path& folder) {
  Result<std::string> text = read_regular_file_bounded(folder / kManifestFileName, kManifestMaxBytes);
  if (!text) return fail(text.error());
  return manifest_from_text(*text);
}

// Whether `path` (made absolute) is the path of one component-by-component
// relative step below `base`; the relative path in `out`.
bool relative_below(const fs::path& path, const fs::path& base, fs::path& out) {
  // This works on the text of the paths and never touches the disk. Below /v, the path /v/a/b
  // gives a/b; /v itself gives "." and /w/a gives ../w/a, and both are refused.
  fs::path rel = path.lexically_relative(base);
  if (rel.empty() || rel == ".") return false;
  for (const fs::path& part : rel) {
    if (part == "..") return false;
  }
  out = std::move(rel);
  return true;
}

// The copy of one snapshot file to a fresh name in `dir` and its rename over
// `name`: the folder was opened without following a link, the temporary is
// created exclusively in it.
std::error_code put_back(const platform::DirHandle& dir, const fs::path& name, const fs::path& source) {
  // The temporary sits in the same folder as its target, which the replacing rename at the end
  // needs.
  const fs::path temporary = utf8_path("." + name.string() + ".dravik-restore");
  platform::OpenedFile in = platform::open_for_read(source, platform::ReadWait::NoWait);
  if (!in.ok()) return in.error;
  platform::FileInfo info;
  if (std::error_code ec = platform::stat_fd(in.fd.get(), info)) return ec;
  // Tested on the open descriptor, so it holds for the object that is about to be copied.
  if (!info.regular) return std::make_error_code(std::errc::invalid_argument);
  // A temporary left by an earlier run (or planted) is removed, never opened.
  if (std::error_code ec = platform::remove_at(dir, temporary)) return ec;
  // The mask keeps the permission bits and drops set-user-ID, set-group-ID and sticky: 04755
  // becomes 0755.
  platform::OpenedFile out = platform::create_exclusive_at(dir, temporary, info.mode & 0777u);
  if (!out.ok()) return out.error;
  auto abandon = [&](std::error_code ec) {
    // Closed before the removal, because some platforms refuse to delete a file that is still
    // open.
    out.fd.reset();
    (void)platform::remove_at(dir, temporary);
    return ec;
  };
  const std::span<std::uint8_t> buffer = piece_buffer();
  for (;;) {
    std::error_code ec;
    // A read may return less than the buffer holds; only 0 means the end of the file.
    const std::ptrdiff_t n = platform::read_some(in.fd.get(), buffer, ec);
    if (n < 0) return abandon(ec);
    if (n == 0) break;
    if (std::error_code w = platform::write_all(
            out.fd.get(), std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)))) {
      return abandon(w);
    }
  }
  // The data is synced and the close is checked before the rename. Until then the old file stays
  // untouched under its name, and a late write error still leaves it there.
  if (std::error_code ec = platform::sync_file(out.fd.get())) return abandon(ec);
  if (std::error_code ec = out.fd.close()) return abandon(ec);
  if (std::error_code ec = platform::replace_at(dir, temporary, name)) return abandon(ec);
  return {};
}

// Moves one volume file into the set-aside folder: a rename, else a copy and
// then the removal of the original. Never a removal without a copy.
std::error_code set_aside(const fs::path& volume, const fs::path& rel, const fs::path& set_aside_folder) {
  // Opened without following links, so a folder swapped for a link gives an error and does not
  // lead the move out of the volume.
  platform::OpenedDir parent = platform::open_dir_nofollow((volume / rel).parent_path());
  if (!parent.ok()) return parent.error;
  const fs::path source = parent.dir.path() / rel.filename();
  const fs::path target = set_aside_folder / rel;
  if (std::error_code ec = platform::make_private_dir(target.parent_path())) return ec;
  // An empty error code means the rename worked. It fails, for example, when store and volume lie
  // on different file systems, and then the copy below takes over.
  if (!platform::rename_no_replace(source, target)) return {};
  // A failed copy returns here, with the original still in place.
  if (std::error_code ec = platform::copy_file_keeping_attributes(source, target)) return ec;
  return platform::remove_at(parent.dir, rel.filename());
}

}  // namespace

// An error without text stands for the one case that is not a failure of the work: no snapshot is
// old enough.
std::string RollbackError::display() const {
  if (!failed) return "no snapshot exists at or before that time";
  return "restore failed: " + *failed;
}

std::string_view restore_action_name(RestoreAction action) {
  switch (action) {
    case RestoreAction::Restore:
      return "Restore";
    case RestoreAction::Recreate:
      return "Recreate";
    case RestoreAction::SetAside:
      return "SetAside";
  }
  return "Restore";
}

// Decides whether a relative path from a manifest or a plan may be joined to the volume. "a/b.txt"
// passes; "", "/a", "../a", "a//b" and "a/" do not. Both the plan and the apply step rely on it to
// keep their paths below the volume.
bool manifest_rel_ok(std::string_view rel) {
  if (rel.empty() || rel.find('\0') != std::string_view::npos) return false;
  const fs::path p = utf8_path(rel);
  if (p.is_absolute() || p.has_root_name() || p.has_root_directory()) return false;
  // An empty component (a doubled or trailing separator) is refused too.
  if (rel.back() == '/' || rel.find("//") != std::string_view::npos) return false;
  if constexpr (std::is_same_v<fs::path::value_type, wchar_t>) {
    if (rel.find(':') != std::string_view::npos) return false;  // a drive or a stream
    if (rel.back() == '\\' || rel.find("\\\\") != std::string_view::npos) return false;
  }
  for (const fs::path& part : p) {
    // A component of ".." would climb out of the volume, and "." would let one file appear under
    // two spellings.
    if (part.empty() || part == "." || part == "..") return false;
  }
  return true;
}

// The first 8 bytes of the SHA-256 of the path text, as 16 hex digits. This gives a folder name of
// fixed length with no separators, whatever the path contains. Another spelling of the same folder
// gives another key, so the argument must be canonical.
std::string volume_key(const fs::path& canonical_volume) {
  const Digest32 digest = sha256(path_text(canonical_volume));
  return to_hex(std::span<const std::uint8_t>(digest.data(), 8));
}

std::string manifest_json(const Manifest& manifest) { return json::encode(manifest); }

RollbackResult<Manifest> manifest_from_text(std::string_view text) {
  Result<Manifest> m = json::decode_text<Manifest>(text);
  if (!m) return fail(m.error());
  return std::move(*m);
}

// Maps each regular file below the volume from its relative path, as text, to its full path. The
// map is ordered by that text, so callers go through the files in a stable order. `skipped` may be
// null; otherwise the relative paths of FIFOs, sockets and devices are added to it.
RollbackResult<std::map<std::string, fs::path>> volume_file_index(const fs::path& store, const fs::path& volume,
                                                                  std::vector<std::string>* skipped) {
  fs::path store_canon;
  // The canonical form fails if the store does not exist yet; the path as given then serves for
  // the comparison.
  if (platform::canonical_path(store, store_canon)) store_canon = store;
  RollbackResult<fs::path> root = canonical_of(volume);
  if (!root) return Err<RollbackError>{root.error()};
  std::map<std::string, fs::path> index;
  // The callback can only tell the walk to stop, so it leaves its own error here for the check
  // after the walk.
  std::optional<RollbackError> failure;
  // Links below the volume are passed over, never entered; the first folder
  // that cannot be listed ends the index with its error. The root is
  // canonical already, so following a link at it changes nothing.
  platform::WalkOptions options;
  options.links = platform::Links::NotFollowed;
  options.root_link = platform::Links::Followed;
  options.errors = platform::WalkErrors::Stop;
  const platform::WalkResult walked = platform::FolderWalk(*root, options).run([&](const platform::WalkEntry& e) {
    fs::path entry_canon;
    // A store that lies inside the volume is left out; otherwise each snapshot would copy all the
    // earlier ones, and a restore would treat them as volume files.
    if (!platform::canonical_path(e.path, entry_canon) && path_within(entry_canon, store_canon)) {
      return platform::WalkStep::SkipFolder;
    }
    // Folders are entered but not recorded, so an empty folder leaves no trace in the index.
    if (e.kind == platform::EntryKind::Folder || e.kind == platform::EntryKind::Link ||
        e.kind == platform::EntryKind::Missing) {
      return platform::WalkStep::Continue;
    }
    fs::path rel;
    if (!relative_below(e.path, *root, rel)) {
      failure = failed("prefix not found");
      return platform::WalkStep::Stop;
    }
    // A FIFO, socket or device is never opened: reading one can wait for
    // ever, and its content is not a file's.
    if (e.kind == platform::EntryKind::Other) {
      if (skipped != nullptr) skipped->push_back(path_text(rel));
      return platform::WalkStep::Continue;
    }
    index.insert_or_assign(path_text(rel), e.path);
    return platform::WalkStep::Continue;
  });
  if (failure) return Err<RollbackError>{std::move(*failure)};
  if (walked.error) return fail(walked.error);
  return index;
}

// Builds the snapshot folder step by step and returns its summary. After the folder is created,
// every failure goes through `abandon`, which deletes it, so the same time can be used again.
RollbackResult<SnapshotInfo> snapshot_take(const fs::path& store, const fs::path& volume, std::uint64_t ts_ms) {
  RollbackResult<fs::path> root = canonical_of(volume);
  if (!root) return Err<RollbackError>{root.error()};
  if (std::error_code ec = platform::make_private_dir(store)) return fail(ec);
  const fs::path folder = snapshot_folder(store, *root, ts_ms);
  platform::EntryKind existing = platform::EntryKind::Missing;
  if (std::error_code ec = platform::entry_kind(folder, existing)) return fail(ec);
  if (existing != platform::EntryKind::Missing) return fail("a snapshot with this time exists");
  if (std::error_code ec = platform::make_private_dir(folder.parent_path())) return fail(ec);
  // The earlier check can be overtaken by another take with the same time. Exclusive creation
  // settles it: one caller gets the folder, the other gets file_exists and must not delete what is
  // not its own.
  if (std::error_code ec = platform::create_private_dir_exclusive(folder)) {
    if (ec == std::errc::file_exists) return fail("a snapshot with this time exists");
    return fail(ec);
  }
  // From here on the folder is this take's own: a failure removes it.
  auto abandon = [&](RollbackError e) -> Err<RollbackError> {
    (void)platform::remove_all(folder);
    return Err<RollbackError>{std::move(e)};
  };
  const fs::path data = folder / "data";
  if (std::error_code ec = platform::make_private_dir(data)) return abandon(failed(ec.message()));
  std::vector<std::string> skipped;
  RollbackResult<std::map<std::string, fs::path>> index = volume_file_index(store, *root, &skipped);
  if (!index) return abandon(index.error());
  std::sort(skipped.begin(), skipped.end());

  // Copies that cannot share their blocks must fit the store.
  std::uint64_t needed = 0;
  for (const auto& [rel, path] : *index) {
    platform::FileInfo info;
    if (std::error_code ec = platform::stat_path(path, info)) return abandon(failed(ec.message()));
    needed += info.size;
  }
  std::uint64_t free_bytes = 0;
  // When the free space cannot be read, the take goes on without this check. With 10 GB needed and
  // 4 GB free it is refused, unless a trial with the first indexed file shows that copies can
  // share blocks with their source.
  if (!index->empty() && !platform::file_space().free_bytes(data, free_bytes) && needed > free_bytes) {
    bool clones = false;
    (void)platform::clones_into(index->begin()->second, data, clones);
    if (!clones) {
      return abandon(failed("the volume needs " + std::to_string(needed) + " bytes and the snapshot store has " +
                            std::to_string(free_bytes) + " bytes free"));
    }
  }

  Manifest manifest{.ts_ms = ts_ms, .volume = path_text(*root), .files = {}};
  manifest.files.reserve(index->size());
  for (const auto& [rel, path] : *index) {
    fs::path relative;
    if (!relative_below(path, *root, relative)) return abandon(failed("prefix not found"));
    const fs::path copy = data / relative;
    if (std::error_code ec = platform::make_private_dir(copy.parent_path())) return abandon(failed(ec.message()));
    if (std::error_code ec = platform::copy_file_keeping_attributes(path, copy)) {
      return abandon(failed(ec.message()));
    }
    // The digest and the size are taken from the copy and not from the source. The manifest then
    // describes what the snapshot really holds, even if the source changed during the copy.
    Result<std::string> digest = file_digest(copy);
    if (!digest) return abandon(failed(digest.error()));
    platform::FileInfo info;
    if (std::error_code ec = platform::stat_path(copy, info)) return abandon(failed(ec.message()));
    manifest.files.push_back(ManifestFile{.rel = rel, .sha256 = std::move(*digest), .size = info.size});
  }
  // The searched bytes are U+FFFD in UTF-8, which path_text puts in for anything it cannot decode.
  // Such text no longer names the real volume.
  if (!is_valid_utf8(manifest.volume) || manifest.volume.find("\xEF\xBF\xBD") != std::string::npos) {
    return abandon(failed("the volume path is not valid Unicode"));
  }
  // Written last, so a manifest appears only once all the copies are in place. A folder without
  // one, left by a take that was cut short, is passed over by snapshot_list.
  if (Status written = atomic_write(folder / kManifestFileName, manifest_json(manifest), 0600); !written) {
    return abandon(failed(written.error()));
  }
  return SnapshotInfo{.volume = *root, .ts_ms = ts_ms, .files = manifest.files.size(), .skipped = std::move(skipped)};
}

// Lists the volume's snapshots from oldest to newest. Those whose manifest is present but cannot
// be read go to `unreadable`, if given, and do not fail the call.
RollbackResult<std::vector<SnapshotInfo>> snapshot_list(const fs::path& store, const fs::path& volume,
                                                        std::vector<UnreadableSnapshot>* unreadable) {
  RollbackResult<fs::path> root = canonical_of(volume);
  if (!root) return Err<RollbackError>{root.error()};
  std::vector<SnapshotInfo> out;
  const fs::path folder = store / utf8_path(volume_key(*root));
  std::vector<fs::path> entries;
  if (platform::list_folder(folder, platform::ListFolderLink::Follow, [&](const platform::ListedEntry& e) {
        entries.push_back(folder / e.name);
        return true;
      })) {
    // A volume that has never been captured has no folder here, so a failed listing counts as no
    // snapshots.
    return out;
  }
  for (const fs::path& entry : entries) {
    const std::string name = entry.filename().string();
    const std::optional<std::uint64_t> ts = parse_plain_u64(name);
    // The set-aside folders of earlier restores lie beside the snapshots; their names are not
    // plain numbers and are dropped here.
    if (!ts) continue;
    RollbackResult<Manifest> manifest = read_manifest_in(entry);
    if (!manifest) {
      // A manifest that cannot even be examined counts as present.
      platform::EntryKind kind = platform::EntryKind::Missing;
      const bool present = platform::kind(entry / kManifestFileName, platform::Links::NotFollowed, kind) ||
                           kind != platform::EntryKind::Missing;
      if (unreadable != nullptr && present) unreadable->push_back(UnreadableSnapshot{*ts, manifest.error()});
      continue;
    }
    out.push_back(SnapshotInfo{.volume = *root, .ts_ms = *ts, .files = manifest->files.size(), .skipped = {}});
  }
  // A folder listing comes in no promised order, so the sort is what makes the result run by time.
  std::stable_sort(out.begin(), out.end(), [](const SnapshotInfo& a, const SnapshotInfo& b) { return a.ts_ms < b.ts_ms; });
  if (unreadable != nullptr) {
    std::stable_sort(unreadable->begin(), unreadable->end(),
                     [](const UnreadableSnapshot& a, const UnreadableSnapshot& b) { return a.ts_ms < b.ts_ms; });
  }
  return out;
}

RollbackResult<Manifest> snapshot_read_manifest(const fs::path& store, const fs::path& volume, std::uint64_t ts_ms) {
  RollbackResult<fs::path> root = canonical_of(volume);
  if (!root) return Err<RollbackError>{root.error()};
  return read_manifest_in(snapshot_folder(store, *root, ts_ms));
}

// Works out what a restore would do and changes nothing. Each file falls into one of four cases:
// same digest, no change; different digest, Restore; only in the manifest, Recreate; only in the
// volume, SetAside.
RollbackResult<RestorePlan> snapshot_restore_plan(const fs::path& store, const fs::path& volume, std::uint64_t ts_ms) {
  RollbackResult<fs::path> root = canonical_of(volume);
  if (!root) return Err<RollbackError>{root.error()};
  RollbackResult<Manifest> manifest = read_manifest_in(snapshot_folder(store, *root, ts_ms));
  if (!manifest) return Err<RollbackError>{manifest.error()};
  // All entries are checked before any work, and a single bad path refuses the whole plan.
  for (const ManifestFile& f : manifest->files) {
    if (!manifest_rel_ok(f.rel)) return fail("manifest entry outside the volume: " + f.rel);
  }
  std::vector<std::string> skipped;
  RollbackResult<std::map<std::string, fs::path>> index = volume_file_index(store, *root, &skipped);
  if (!index) return Err<RollbackError>{index.error()};
  std::sort(skipped.begin(), skipped.end());

  RestorePlan plan{.volume = *root, .snapshot_ts_ms = ts_ms, .snapshot_files = manifest->files.size(), .changes = {},
                   .skipped = std::move(skipped)};
  std::set<std::string> seen;
  for (const ManifestFile& f : manifest->files) {
    if (!seen.insert(f.rel).second) continue;  // a file is planned once
    auto found = index->find(f.rel);
    if (found != index->end()) {
      // The present content is read and hashed, so an edit that keeps the size and the file times
      // is still found.
      Result<std::string> now = file_digest(found->second);
      if (!now) return fail(now.error());
      if (*now != f.sha256) {
        plan.changes.push_back(RestoreChange{.path = found->second, .snapshot_sha256 = f.sha256,
                                             .current_sha256 = std::move(*now), .action = RestoreAction::Restore});
      }
    } else {
      plan.changes.push_back(RestoreChange{.path = *root / utf8_path(f.rel), .snapshot_sha256 = f.sha256,
                                           .current_sha256 = std::nullopt, .action = RestoreAction::Recreate});
    }
  }
  for (const auto& [rel, path] : *index) {
    // What remains is in the volume but not in the manifest, so it appeared after the snapshot or
    // was not captured by it.
    if (seen.contains(rel)) continue;
    Result<std::string> now = file_digest(path);
    if (!now) return fail(now.error());
    plan.changes.push_back(RestoreChange{.path = path, .snapshot_sha256 = std::nullopt,
                                         .current_sha256 = std::move(*now), .action = RestoreAction::SetAside});
  }
  // The two loops add their changes one after the other; sorting by path puts them in a single
  // order.
  std::stable_sort(plan.changes.begin(), plan.changes.end(),
                   [](const RestoreChange& a, const RestoreChange& b) { return a.path < b.path; });
  return plan;
}

// Carries out a plan, one change at a time. A problem with one file is stored in its result and
// the rest go on; only a volume that cannot be resolved or a path outside plan.volume ends the
// call with an error, and changes made before that stay.
RollbackResult<std::vector<RestoreFileResult>> snapshot_restore_apply(const fs::path& store, const RestorePlan& plan,
                                                                      std::uint64_t now_ms) {
  RollbackResult<fs::path> root = canonical_of(plan.volume);
  if (!root) return Err<RollbackError>{root.error()};
  const fs::path volume_store = store / utf8_path(volume_key(*root));
  const fs::path data = volume_store / std::to_string(plan.snapshot_ts_ms) / "data";
  fs::path data_canon;
  // If this fails, the path is kept as given, and the comparison with each source below uses that.
  if (platform::canonical_path(data, data_canon)) data_canon = data;
  // Named after the time of this restore and placed beside the snapshots, so files set aside by
  // restores at different times do not mix.
  const fs::path set_aside_folder = volume_store / utf8_path("set-aside-" + std::to_string(now_ms));

  std::vector<RestoreFileResult> results;
  for (const RestoreChange& change : plan.changes) {
    fs::path rel;
    if (!relative_below(change.path, plan.volume, rel)) return fail("prefix not found");
    RestoreFileResult result{.path = change.path, .action = change.action, .before = change.current_sha256,
                             .after = std::nullopt, .error = std::nullopt};
    const fs::path target = *root / rel;
    // The plan arrives as an argument, so its paths are checked again here and not taken over from
    // the planning step.
    if (!manifest_rel_ok(path_text(rel))) {
      result.error = "manifest entry outside the volume: " + path_text(rel);
      results.push_back(std::move(result));
      continue;
    }
    std::error_code step;
    if (change.action == RestoreAction::SetAside) {
      step = set_aside(*root, rel, set_aside_folder);
    } else {
      // The source must be a file of this snapshot's data folder.
      fs::path source;
      // Resolving the path follows any links in it, so a link in the data folder that leads
      // elsewhere shows its real target and fails the next test.
      if (std::error_code ec = platform::canonical_path(data / rel, source)) {
        result.error = ec.message();
        results.push_back(std::move(result));
        continue;
      }
      if (!path_within(source, data_canon) || source == data_canon) {
        result.error = "snapshot copy outside the snapshot: " + path_text(rel);
        results.push_back(std::move(result));
        continue;
      }
      // Folders that have vanished since the snapshot are created on the way, while a link in the
      // path is still refused.
      platform::OpenedDir parent = platform::open_dir_nofollow(target.parent_path(), platform::MissingDirs::Create);
      if (!parent.ok()) {
        step = parent.error;
      } else {
        const fs::path name = rel.filename().empty() ? fs::path("file") : rel.filename();
        step = put_back(parent.dir, name, source);
      }
    }
    if (step) {
      result.error = step.message();
      results.push_back(std::move(result));
      continue;
    }
    // The target is read again to see what is really there. After a SetAside the file is normally
    // gone, so the digest fails and `after` stays empty, which is no error for that action.
    Result<std::string> after = file_digest(target);
    if (after) result.after = std::move(*after);
    // A put-back file must now match the snapshot's digest. A copy in the store that was altered
    // since the take, or a target that cannot be read, is reported as a mismatch even though the
    // copying itself succeeded.
    if (change.action != RestoreAction::SetAside && (!result.after || result.after != change.snapshot_sha256)) {
      result.error = std::string(kRestoredMismatch);
    }
    results.push_back(std::move(result));
  }
  return results;
}

}  // namespace velk::dravik
