// The walk over the FileTree facility; each build supplies the facility's
// host side (folder_walk_host.cpp, folder_walk_win.cpp).
#include "velk/platform/folder_walk.h"

#include <chrono>
#include <limits>
#include <set>
#include <utility>
#include <vector>

#include "velk/platform/clock.h"

namespace velk::platform {

namespace fs = std::filesystem;

std::error_code kind(const fs::path& path, Links links, EntryKind& out) {
  out = EntryKind::Missing;
  return file_tree().kind(path, links, out);
}

// Folds a failed lookup into Missing, so exists() also answers false for a path that could not be
// examined; callers that must tell the two apart need the overload with an error code.
EntryKind kind(const fs::path& path, Links links) {
  EntryKind out = EntryKind::Missing;
  if (kind(path, links, out)) return EntryKind::Missing;
  return out;
}

bool exists(const fs::path& path, Links links) { return kind(path, links) != EntryKind::Missing; }

std::error_code canonical(const fs::path& path, fs::path& out) {
  out.clear();
  return file_tree().canonical(path, out);
}

// Resolves the part that exists through the file system and the rest by text alone. With only
// "/a/b" present, "/a/b/x/../y" becomes the canonical form of "/a/b" followed by "y". A path of
// which nothing exists is just normalised, so a relative one stays relative.
std::error_code weakly_canonical(const fs::path& path, fs::path& out) {
  out.clear();
  FileTree& tree = file_tree();
  // The longest leading part that names something.
  fs::path existing;
  auto it = path.begin();
  for (; it != path.end(); ++it) {
    fs::path longer = existing / *it;
    EntryKind k = EntryKind::Missing;
    if (auto ec = tree.kind(longer, Links::Followed, k)) return ec;
    if (k == EntryKind::Missing) break;
    existing = std::move(longer);
  }
  fs::path result;
  if (!existing.empty()) {
    if (auto ec = tree.canonical(existing, result)) return ec;
  }
  // The iterator still stands at the first missing component, so nothing is lost or added twice.
  for (; it != path.end(); ++it) result /= *it;
  out = result.lexically_normal();
  return {};
}

std::error_code absolute(const fs::path& path, fs::path& out) {
  out.clear();
  return file_tree().absolute(path, out);
}

std::error_code current_folder(fs::path& out) {
  out.clear();
  return file_tree().current_folder(out);
}

// A failed identity lookup on either side gives false, so two missing paths are not the same file,
// even when they are spelled alike.
bool same_file(const fs::path& a, const fs::path& b) {
  const FileTree& tree = file_tree();
  FileId ia, ib;
  return !tree.identity(a, ia) && !tree.identity(b, ib) && ia == ib;
}

std::error_code file_size(const fs::path& path, std::uintmax_t& out) {
  out = 0;
  return file_tree().file_size(path, out);
}

std::error_code last_write_time(const fs::path& path, fs::file_time_type& out) {
  out = {};
  return file_tree().last_write_time(path, out);
}

std::error_code set_last_write_time(const fs::path& path, fs::file_time_type time) {
  return file_tree().set_last_write_time(path, time);
}

// Ticks are 100 ns steps from the system clock's epoch: 10,000,000 ticks become 1,000,000,000 ns,
// one second after it. The count is clamped to kMax on both sides first, because the
// multiplication by 100 would otherwise overflow for large values.
fs::file_time_type file_time_of_ticks(std::int64_t ticks) {
  using std::chrono::nanoseconds;
  constexpr std::int64_t kNanosPerTick = 100;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max() / kNanosPerTick;
  const std::int64_t bounded = ticks > kMax ? kMax : ticks < -kMax ? -kMax : ticks;
  const std::chrono::sys_time<nanoseconds> at{nanoseconds(bounded * kNanosPerTick)};
  return fs::file_time_type::clock::from_sys(at);
}

std::error_code create_directory(const fs::path& path, bool& created) {
  created = false;
  return file_tree().create_directory(path, created);
}

std::error_code create_directories(const fs::path& path) {
  if (path.empty()) return std::make_error_code(std::errc::invalid_argument);
  FileTree& tree = file_tree();
  EntryKind k = EntryKind::Missing;
  if (auto ec = tree.kind(path, Links::Followed, k)) return ec;
  if (k == EntryKind::Folder) return {};
  if (k != EntryKind::Missing) return std::make_error_code(std::errc::not_a_directory);
  // The missing folders, deepest first, up to the first one that exists.
  std::vector<fs::path> missing;
  fs::path at = path;
  if (at.has_relative_path() && !at.has_filename()) at = at.parent_path();  // a trailing separator
  for (;;) {
    const fs::path name = at.filename();
    // Dot components are stepped over, not created. For "a/../b" with nothing present, the list
    // becomes "a/../b" and then "a", so "a" is made first and the ".." has a folder to resolve
    // through.
    if (name == "." || name == "..") {
      at = at.parent_path();
    } else {
      missing.push_back(at);
      at = at.parent_path();
    }
    // A relative path runs out to empty and an absolute one to its root; neither is something to
    // create.
    if (at.empty() || at == at.root_path()) break;
    if (auto ec = tree.kind(at, Links::Followed, k)) return ec;
    if (k == EntryKind::Folder) break;
    if (k != EntryKind::Missing) return std::make_error_code(std::errc::not_a_directory);
  }
  // Walked in reverse, since each folder needs its parent to exist. A failure leaves the folders
  // made so far in place.
  for (auto m = missing.rbegin(); m != missing.rend(); ++m) {
    bool made = false;
    if (auto ec = tree.create_directory(*m, made)) return ec;
  }
  return {};
}

std::error_code remove_entry(const fs::path& path, bool* removed) {
  bool gone = false;
  const std::error_code ec = file_tree().remove_entry(path, gone);
  if (removed != nullptr) *removed = gone;
  return ec;
}

namespace {

// Removes depth first, so that a folder is empty by the time it is removed itself. The kind is
// read without following links, so a link is removed as an entry and its target is left alone. A
// missing path counts as success. The first error ends the removal, with the remaining siblings
// untouched and `removed` holding what had gone by then. Each folder level costs one level of
// recursion.
std::error_code remove_below(FileTree& tree, const fs::path& path, std::uintmax_t& removed) {
  EntryKind k = EntryKind::Missing;
  if (auto ec = tree.kind(path, Links::NotFollowed, k)) return ec;
  if (k == EntryKind::Missing) return {};
  if (k == EntryKind::Folder) {
    // Listed without following a link at the folder, so that a folder
    // swapped for a link meanwhile is refused rather than entered.
    std::vector<fs::path> names;
    // Names are collected before the first removal, so the folder does not change under its own
    // listing.
    if (auto ec = tree.list(path, Links::NotFollowed, [&](const ListedEntry& e) {
          names.push_back(e.name);
          return true;
        })) {
      return ec;
    }
    for (const fs::path& name : names) {
      if (auto ec = remove_below(tree, path / name, removed)) return ec;
    }
  }
  bool gone = false;
  if (auto ec = tree.remove_entry(path, gone)) return ec;
  if (gone) ++removed;
  return {};
}

}  // namespace

// The count is written on failure too, and then tells how much was removed before the error.
std::error_code remove_all(const fs::path& path, std::uintmax_t* removed) {
  std::uintmax_t count = 0;
  const std::error_code ec = remove_below(file_tree(), path, count);
  if (removed != nullptr) *removed = count;
  return ec;
}

std::error_code rename_replacing(const fs::path& from, const fs::path& to) {
  return file_tree().rename_replacing(from, to);
}

std::error_code copy_file_replacing(const fs::path& from, const fs::path& to) {
  return file_tree().copy_file_replacing(from, to);
}

FolderWalk::FolderWalk(fs::path root, WalkOptions options) : root_(std::move(root)), options_(options) {}

namespace {

struct IdLess {
  bool operator()(const FileId& a, const FileId& b) const {
    return a.volume != b.volume ? a.volume < b.volume : a.index < b.index;
  }
};

// One folder being walked: its entries, listed when it was entered.
struct Frame {
  fs::path relative;
  std::size_t depth = 0;  // of the folder itself: 0 for the root
  std::vector<ListedEntry> entries;
  std::size_t next = 0;
};

}  // namespace

// Walks depth first over an explicit stack, calling `visit` on a folder before anything inside it.
// Each frame holds the full listing of one folder and the index of its next entry; entering a
// subfolder pushes a frame, and the parent resumes where it stood once that frame is popped.
// Limits, errors and stops are reported in the result, along with the entries counted so far.
WalkResult FolderWalk::run(const std::function<WalkStep(const WalkEntry&)>& visit) const {
  WalkResult result;
  const FileTree& tree = file_tree();
  const bool follow = options_.links == Links::Followed;
  std::set<FileId, IdLess> visited;

  // Reaching the deadline exactly already counts as past it; without a deadline the walk is not
  // limited in time.
  const auto past_deadline = [&] {
    if (!options_.deadline) return false;
    if (clock().monotonic_now() < *options_.deadline) return false;
    result.timed_out = true;
    return true;
  };
  // A failure below the root; true when the walk must end.
  const auto failed = [&](std::error_code ec, const fs::path& at) {
    // Count keeps only the first error but counts them all, Skip leaves no trace in the result,
    // and Stop records the error and ends the walk.
    switch (options_.errors) {
      case WalkErrors::Count:
        ++result.failures;
        if (!result.error) {
          result.error = ec;
          result.error_path = at;
        }
        return false;
      case WalkErrors::Skip:
        return false;
      case WalkErrors::Stop:
        result.error = ec;
        result.error_path = at;
        result.stopped = true;
        return true;
    }
    return true;
  };
  // Lists the folder `relative` (the root when empty) into a new frame.
  // Answers false when the folder is not entered.
  std::vector<Frame> stack;
  // False with `ec` unset means a folder already visited, false with `ec` set a failure; the
  // caller relies on that difference.
  const auto enter = [&](const fs::path& relative, std::size_t depth, Links at_folder, std::error_code& ec) {
    const fs::path full = relative.empty() ? root_ : root_ / relative;
    if (follow) {
      FileId id;
      if ((ec = tree.identity(full, id))) return false;
      // Ids stay in the set for the whole walk. A folder reached by two different links is
      // therefore listed once and counted in `loops` the second time, even where there is no true
      // cycle.
      if (!visited.insert(id).second) {
        ++result.loops;
        return false;
      }
    }
    Frame frame;
    frame.relative = relative;
    frame.depth = depth;
    ec = tree.list(full, at_folder, [&](const ListedEntry& e) {
      frame.entries.push_back(e);
      return true;
    });
    if (ec) return false;
    stack.push_back(std::move(frame));
    return true;
  };

  if (past_deadline()) return result;
  std::error_code root_error;
  // A root that cannot be entered ends the walk with its error, whatever the error option says.
  if (!enter({}, 0, options_.root_link, root_error)) {
    result.error = root_error;
    result.error_path = root_;
    return result;
  }

  WalkEntry entry;
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.entries.size()) {
      stack.pop_back();
      continue;
    }
    const ListedEntry& listed = top.entries[top.next++];
    // Tested only when another entry is waiting: with a limit of 3, a tree of exactly 3 entries
    // ends uncapped, and one of 4 is marked capped.
    if (result.entries == options_.max_entries) {
      result.entry_capped = true;
      return result;
    }
    if (past_deadline()) return result;

    entry.relative = top.relative.empty() ? listed.name : top.relative / listed.name;
    entry.path = root_ / entry.relative;
    entry.kind = listed.kind;
    // Without following, a link keeps Link as its target and so is never entered below.
    entry.target = listed.kind;
    entry.size = listed.size;
    entry.mtime_ticks = listed.mtime_ticks;
    entry.depth = top.depth + 1;
    if (follow && listed.kind == EntryKind::Link) {
      // Unless the error option ends the walk here, a link that cannot be resolved is still
      // visited, with Missing as its target.
      if (auto ec = tree.kind(entry.path, Links::Followed, entry.target)) {
        entry.target = EntryKind::Missing;
        if (failed(ec, entry.path)) return result;
      }
    }

    ++result.entries;
    const WalkStep step = visit(entry);
    if (step == WalkStep::Stop) {
      result.stopped = true;
      return result;
    }
    if (step == WalkStep::SkipFolder || entry.target != EntryKind::Folder) continue;
    // Entries of the root have depth 1, so a `max_depth` of 1 visits them but enters none of their
    // folders. The flag is set even if the folder left out is empty.
    if (entry.depth >= options_.max_depth) {
      result.depth_capped = true;
      continue;
    }
    // `top` may move once a frame is pushed: what is needed was copied.
    std::error_code ec;
    // Only an entry listed as a link may be followed; a folder swapped for a link since the
    // listing is not entered through it.
    const Links at_folder = entry.kind == EntryKind::Link ? Links::Followed : Links::NotFollowed;
    if (!enter(entry.relative, entry.depth, at_folder, ec) && ec && failed(ec, entry.path)) return result;
  }
  return result;
}

}  // namespace velk::platform
