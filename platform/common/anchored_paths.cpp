// The path rules of the anchored-folder operations, the same on every build.
#include "velk/platform/file_ops.h"

namespace velk::platform {

namespace fs = std::filesystem;

bool anchored_name_ok(const fs::path& name) {
  return !name.empty() && name != "." && name != ".." && !name.has_parent_path() && !name.has_root_path();
}

std::error_code anchored_steps(const fs::path& path, std::vector<fs::path>& out) {
  out.clear();
  if (!path.is_absolute()) return std::make_error_code(std::errc::invalid_argument);
  for (const fs::path& part : path.relative_path()) {
    if (part.empty()) continue;  // a trailing separator
    if (!anchored_name_ok(part)) return std::make_error_code(std::errc::invalid_argument);
    out.push_back(part);
  }
  return {};
}

}  // namespace velk::platform

namespace velk::platform {

namespace {

// One open folder of the tree being removed and where its walk stands.
struct RemovalFrame {
  DirHandle dir;
  std::vector<ListedEntry> entries;
  std::size_t next = 0;
};

// Whether an open that refused `name` as a folder found a link or a file.
bool not_a_folder(const std::error_code& ec) {
  return ec == std::errc::not_a_directory || ec == std::errc::too_many_symbolic_link_levels;
}

std::error_code remove_entry_at(const DirHandle& dir, const fs::path& name) {
  if (auto ec = injected_fault(FileOp::Remove, dir.path() / name)) return ec;
  return remove_at(dir, name);
}

}  // namespace

std::error_code remove_tree_at(const DirHandle& dir, const fs::path& name) {
  if (!anchored_name_ok(name)) return std::make_error_code(std::errc::invalid_argument);
  // An explicit stack, so that a deep tree costs memory rather than the
  // call stack; a folder is removed once everything below it is gone.
  std::vector<RemovalFrame> stack;
  // Opens the folder `child` of `parent` onto the stack; an entry that turns
  // out to be a link or a file (also one swapped in since it was listed) is
  // removed as itself instead.
  auto descend = [&stack](const DirHandle& parent, const fs::path& child) -> std::error_code {
    OpenedDir opened = open_dir_at_nofollow(parent, child);
    if (!opened.ok()) {
      if (opened.error == std::errc::no_such_file_or_directory) return {};
      if (not_a_folder(opened.error)) return remove_entry_at(parent, child);
      return opened.error;
    }
    RemovalFrame frame{std::move(opened.dir), {}, 0};
    if (auto ec = list_dir_at(frame.dir, frame.entries)) return ec;
    stack.push_back(std::move(frame));
    return {};
  };
  if (auto ec = descend(dir, name)) return ec;
  while (!stack.empty()) {
    RemovalFrame& frame = stack.back();
    if (frame.next == frame.entries.size()) {
      const fs::path done = frame.dir.path().filename();
      stack.pop_back();
      if (auto ec = remove_dir_at(stack.empty() ? dir : stack.back().dir, done)) return ec;
      continue;
    }
    const ListedEntry entry = frame.entries[frame.next++];
    const std::error_code ec = entry.kind == EntryKind::Folder ? descend(frame.dir, entry.name)
                                                               : remove_entry_at(frame.dir, entry.name);
    if (ec) return ec;
  }
  return {};
}

}  // namespace velk::platform
