#include "velk/mosk/write_cache.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <vector>

#include "support/hash.h"
#include "support/side_by_side.h"
#include "velk/base/bytes.h"
#include "velk/base/hex.h"
#include "velk/base/paths.h"
#include "velk/mosk/runtime.h"
#include "velk/platform/file_ops.h"
#include "velk/platform/folder_walk.h"

namespace velk::mosk {
namespace {

namespace fs = std::filesystem;

// Whether `path` lies at or under `root`, component by component.
bool starts_with_path(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator adds an empty last component
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

// Entries of the folder in listing order, or why it cannot be listed.
Result<std::vector<fs::path>> folder_entries(const fs::path& folder) {
  std::vector<fs::path> out;
  if (auto ec = platform::list_folder(folder, platform::ListFolderLink::Follow, [&](const platform::ListedEntry& e) {
        out.push_back(folder / e.name);
        return true;
      })) {
    return err(ec.message());
  }
  return out;
}

}  // namespace

std::uint64_t CacheBudget::byte_limit() const {
  if (kind == Kind::Bytes) return bytes;
  double f = std::isnan(fraction) ? 0.0 : std::clamp(fraction, 0.0, 1.0);
  return static_cast<std::uint64_t>(f * static_cast<double>(kFractionBudgetBase));
}

Result<WriteCache> open_write_cache(const fs::path& folder, CacheBudget budget) {
  if (const std::error_code ec = platform::make_private_dir(folder)) return err(ec.message());
  auto entries = folder_entries(folder);
  if (!entries) return err(entries.error());
  std::vector<fs::path> blobs;
  for (const fs::path& entry : *entries) {
    if (entry.extension() == ".bin") blobs.push_back(entry);
  }
  if (!blobs.empty()) {
    // A run that ended during an attack leaves the copies that would roll it
    // back: keep them aside for recovery by hand instead of deleting them.
    const fs::path keep = folder / kPreviousRunFolder;
    (void)platform::remove_all(keep);
    const bool kept = !platform::make_private_dir(keep);
    for (const fs::path& blob : blobs) {
      if (!kept || platform::rename_no_replace(blob, keep / blob.filename())) (void)platform::remove_file(blob);
    }
  }
  return WriteCache{.budget = budget,
                    .folder = folder,
                    .copies = {},
                    .renames = {},
                    .vanished = {},
                    .created = {},
                    .next_blob = 0,
                    .bytes_held = 0};
}

void evict_for(WriteCache& cache, std::uint64_t incoming, std::uint64_t limit) {
  auto over = [&] {
    return bin::sat_add(cache.bytes_held, incoming) > limit;
  };
  while (over() && !cache.copies.empty()) {
    const ProtectedCopy& oldest = cache.copies.front();
    (void)platform::remove_file(oldest.blob);
    cache.bytes_held -= std::min(cache.bytes_held, oldest.size);
    cache.copies.erase(cache.copies.begin());
  }
}

namespace {

// A copy whose bytes are written but not yet flushed: the open blob and the
// digest of what went into it.
struct WrittenCopy {
  platform::UniqueFd fd;
  std::string sha256;
};

Result<WrittenCopy, std::error_code> write_copy(const fs::path& source, const fs::path& destination,
                                                std::span<std::uint8_t> buffer) {
  if (buffer.empty()) return Err{std::make_error_code(std::errc::invalid_argument)};
  platform::OpenedFile in = platform::open_for_read(source, platform::ReadWait::NoWait);
  if (!in.ok()) return Err{in.error};
  platform::OpenedFile out = platform::create_exclusive(destination, 0600);
  if (!out.ok()) return Err{out.error};
  platform::advise_sequential(in.fd.get());
  Sha256 digest;
  for (;;) {
    std::error_code ec;
    const std::ptrdiff_t n = platform::read_some(in.fd.get(), buffer, ec);
    if (n < 0) return Err{ec};
    if (n == 0) break;
    const std::span<const std::uint8_t> chunk(buffer.data(), static_cast<std::size_t>(n));
    digest.update(chunk);
    if (const std::error_code w = platform::write_all(out.fd.get(), chunk)) return Err{w};
  }
  const Digest32 d = digest.finish();
  return WrittenCopy{std::move(out.fd), to_hex(std::span<const std::uint8_t>(d.data(), d.size()))};
}

// Flushes and closes a written copy and gives it the source's attributes.
std::error_code finish_copy(platform::UniqueFd& fd, const fs::path& source, const fs::path& destination) {
  if (const std::error_code ec = platform::sync_file(fd.get())) return ec;
  if (const std::error_code ec = fd.close()) return ec;
  return platform::copy_file_attributes(source, destination);
}

// How many written copies are flushed side by side, and on how many threads.
constexpr std::size_t kFlushGroup = 64;
constexpr std::size_t kFlushThreads = 8;

// A copy of the current group: written, waiting for its flush.
struct GroupCopy {
  std::size_t entry = 0;  // its index in the folder's listing
  ProtectedCopy copy;
  platform::UniqueFd fd;
  std::error_code finished;
};

// Flushes the group's copies side by side and records them in order. When
// one fails, it and every later copy of the group are removed (they were
// numbered as if it had succeeded) and the index of the listing entry after
// the failed one is answered: the caller goes on from there.
std::optional<std::size_t> record_group(WriteCache& cache, std::vector<GroupCopy>& group) {
  const std::size_t threads = std::min<std::size_t>(
      {group.size(), kFlushThreads, std::max<std::size_t>(1, std::thread::hardware_concurrency())});
  run_side_by_side(group.size(), threads, [&group](std::size_t k) {
    GroupCopy& g = group[k];
    g.finished = finish_copy(g.fd, g.copy.original, g.copy.blob);
  });
  std::optional<std::size_t> resume;
  for (GroupCopy& g : group) {
    if (resume || g.finished) {
      g.fd.reset();
      (void)platform::remove_file(g.copy.blob);
      if (!resume) resume = g.entry + 1;
      continue;
    }
    cache.next_blob += 1;
    cache.bytes_held += g.copy.size;
    cache.copies.push_back(std::move(g.copy));
  }
  group.clear();
  return resume;
}

}  // namespace

Result<std::string, std::error_code> copy_with_digest(const fs::path& source, const fs::path& destination) {
  std::vector<std::uint8_t> buffer(kCopyChunkBytes, 0);
  return copy_with_digest(source, destination, buffer);
}

Result<std::string, std::error_code> copy_with_digest(const fs::path& source, const fs::path& destination,
                                                      std::span<std::uint8_t> buffer) {
  auto written = write_copy(source, destination, buffer);
  if (!written) return Err{written.error()};
  if (const std::error_code ec = finish_copy(written->fd, source, destination)) return Err{ec};
  return std::move(written->sha256);
}

// The copies of one folder are written one after the other and flushed a
// group at a time, side by side; each is recorded only once its flush has
// succeeded, in listing order, with the numbers and the evictions it would
// have had copied alone: a group ends before a copy that would need an
// eviction or that names the same file as one waiting in it.
void protect_write(MoskRuntime& runtime, std::uint32_t pid, std::uint64_t ts_ms) {
  const auto found = runtime.recent_folders.find(pid);
  if (found == runtime.recent_folders.end() || found->second.empty()) return;
  const std::vector<fs::path> folders(found->second.begin(), found->second.end());
  WriteCache& cache = runtime.cache;
  std::vector<std::uint8_t> buffer;  // one chunk buffer, made at the first copy
  std::vector<GroupCopy> group;
  // The path hashes of every original this process may already have a copy
  // of (equal paths hash alike): a path not among them needs no look through
  // the whole cache. Copies evicted meanwhile only leave a hash that the
  // look then answers.
  std::unordered_set<std::size_t> may_hold;
  for (const ProtectedCopy& c : cache.copies) {
    if (c.pid == pid) may_hold.insert(fs::hash_value(c.original));
  }
  for (const fs::path& folder : folders) {
    if (pid != 0) (void)runtime.honey.bait(pid, folder, ts_ms);
    const auto& roots = runtime.config.protected_roots;
    if (std::none_of(roots.begin(), roots.end(), [&](const fs::path& r) { return starts_with_path(folder, r); })) {
      continue;
    }
    const auto entries = folder_entries(folder);
    if (!entries) continue;
    std::vector<bool> noted_vanished(entries->size(), false);
    std::uint64_t group_bytes = 0;
    auto flush_group = [&](std::size_t& next) {
      for (const GroupCopy& g : group) may_hold.insert(fs::hash_value(g.copy.original));
      if (auto resume = record_group(cache, group)) next = *resume;
      group_bytes = 0;
    };
    std::size_t i = 0;
    while (true) {
      if (i >= entries->size()) {
        if (group.empty()) break;
        flush_group(i);
        continue;
      }
      const std::size_t at = i++;
      const fs::path& path = (*entries)[at];
      if (is_decoy(runtime.decoys, path) || runtime.honey.is_token(path)) continue;
      platform::EntryKind kind = platform::EntryKind::Missing;
      if (platform::entry_kind(path, kind)) continue;
      if (kind == platform::EntryKind::Folder || kind == platform::EntryKind::Link) continue;
      if (starts_with_path(path, cache.folder)) continue;
      if (std::any_of(group.begin(), group.end(), [&](const GroupCopy& g) { return g.copy.original == path; })) {
        i = at;  // decided again once the group is recorded
        flush_group(i);
        continue;
      }
      if (may_hold.contains(fs::hash_value(path)) &&
          std::any_of(cache.copies.begin(), cache.copies.end(),
                      [&](const ProtectedCopy& c) { return c.pid == pid && c.original == path; })) {
        continue;
      }
      if (std::any_of(cache.renames.begin(), cache.renames.end(),
                      [&](const RenameRecord& r) { return r.pid == pid && r.destination == path; })) {
        continue;
      }
      platform::FileInfo info;
      if (const std::error_code ec = platform::stat_path(path, info)) {
        if (ec == std::errc::no_such_file_or_directory && !noted_vanished[at]) {
          noted_vanished[at] = true;
          cache.vanished.push_back(VanishedFile{.pid = pid, .path = path});
        }
        continue;
      }
      // Only regular files are copied: a FIFO or a device would hold the copy
      // (and the runtime's lock) for as long as its writer pleases.
      if (!info.regular) continue;
      const std::uint64_t limit = cache.budget.byte_limit();
      if (info.size > limit) continue;
      if (!group.empty()) {
        const std::uint64_t held = cache.bytes_held + group_bytes;
        if (held > limit || info.size > limit - held) {
          i = at;  // its eviction is decided once the group is recorded
          flush_group(i);
          continue;
        }
      }
      evict_for(cache, info.size, limit);
      const std::uint64_t n = cache.next_blob + group.size();
      const fs::path blob = cache.folder / utf8_path(std::to_string(n) + ".bin");
      if (buffer.empty()) buffer.assign(kCopyChunkBytes, 0);
      auto written = write_copy(path, blob, buffer);
      if (!written) {
        (void)platform::remove_file(blob);
        continue;
      }
      group.push_back(GroupCopy{.entry = at,
                                .copy = ProtectedCopy{.original = path, .blob = blob, .sha256 = std::move(written->sha256),
                                                      .blob_number = n, .size = info.size, .pid = pid},
                                .fd = std::move(written->fd),
                                .finished = {}});
      group_bytes += info.size;
      if (group.size() == kFlushGroup) flush_group(i);
    }
  }
}

std::uint64_t protected_file_count(const WriteCache& cache) {
  std::set<fs::path> originals;
  for (const ProtectedCopy& c : cache.copies) originals.insert(c.original);
  return originals.size();
}

namespace {

// A change the watcher reports twice is reported in one burst: only the
// latest notes are looked at for an equal one.
constexpr std::size_t kRepeatLookBack = 16;

template <class Note>
void keep_note(std::vector<Note>& notes, Note note, bool (*same)(const Note&, const Note&)) {
  const auto recent = notes.end() - static_cast<std::ptrdiff_t>(std::min(notes.size(), kRepeatLookBack));
  if (std::any_of(recent, notes.end(), [&](const Note& n) { return same(n, note); })) return;
  // A full list gives up its oldest quarter at once, so that a flood of
  // changes does not move the whole list for every new note.
  if (notes.size() >= kFileNoteLimit) notes.erase(notes.begin(), notes.begin() + kFileNoteLimit / 4);
  notes.push_back(std::move(note));
}

}  // namespace

void note_created_file(WriteCache& cache, std::optional<std::uint32_t> pid, const fs::path& path) {
  keep_note(cache.created, CreatedFile{.pid = pid, .path = path},
            +[](const CreatedFile& a, const CreatedFile& b) { return a.pid == b.pid && a.path == b.path; });
}

void note_renamed_file(WriteCache& cache, std::optional<std::uint32_t> pid, const fs::path& from, const fs::path& to) {
  keep_note(cache.renames, RenameRecord{.source = from, .pid = pid, .destination = to},
            +[](const RenameRecord& a, const RenameRecord& b) {
              return a.pid == b.pid && a.source == b.source && a.destination == b.destination;
            });
}

bool rename_applies(const RenameRecord& rename, const std::vector<std::uint32_t>& pids,
                    const std::vector<fs::path>& paths) {
  return rename.pid && std::find(pids.begin(), pids.end(), *rename.pid) != pids.end() &&
         std::find(paths.begin(), paths.end(), rename.source) != paths.end() && rename.destination != rename.source;
}

}  // namespace velk::mosk
