// The walk over the FileTree facility; each build supplies the facility's
// host side (folder_walk_host.cpp, folder_walk_win.cpp).
#include "velk/platform/folder_walk.h"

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

EntryKind kind(const fs::path& path, Links links) {
  EntryKind out = EntryKind::Missing;
  if (kind(path, links, out)) return EntryKind::Missing;
  return out;
}

bool exists(const fs::path& path, Links links) { return kind(path, links) != EntryKind::Missing; }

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

WalkResult FolderWalk::run(const std::function<WalkStep(const WalkEntry&)>& visit) const {
  WalkResult result;
  const FileTree& tree = file_tree();
  const bool follow = options_.links == Links::Followed;
  std::set<FileId, IdLess> visited;

  const auto past_deadline = [&] {
    if (!options_.deadline) return false;
    if (clock().monotonic_now() < *options_.deadline) return false;
    result.timed_out = true;
    return true;
  };
  // A failure below the root; true when the walk must end.
  const auto failed = [&](std::error_code ec, const fs::path& at) {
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
  const auto enter = [&](const fs::path& relative, std::size_t depth, Links at_folder, std::error_code& ec) {
    const fs::path full = relative.empty() ? root_ : root_ / relative;
    if (follow) {
      FileId id;
      if ((ec = tree.identity(full, id))) return false;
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
    if (result.entries == options_.max_entries) {
      result.entry_capped = true;
      return result;
    }
    if (past_deadline()) return result;

    entry.relative = top.relative.empty() ? listed.name : top.relative / listed.name;
    entry.path = root_ / entry.relative;
    entry.kind = listed.kind;
    entry.target = listed.kind;
    entry.size = listed.size;
    entry.mtime_ticks = listed.mtime_ticks;
    entry.depth = top.depth + 1;
    if (follow && listed.kind == EntryKind::Link) {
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
    if (entry.depth >= options_.max_depth) {
      result.depth_capped = true;
      continue;
    }
    // `top` may move once a frame is pushed: what is needed was copied.
    std::error_code ec;
    const Links at_folder = entry.kind == EntryKind::Link ? Links::Followed : Links::NotFollowed;
    if (!enter(entry.relative, entry.depth, at_folder, ec) && ec && failed(ec, entry.path)) return result;
  }
  return result;
}

}  // namespace velk::platform
