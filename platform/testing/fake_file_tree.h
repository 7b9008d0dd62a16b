// File-tree double: folders, files, links and other entries held in memory,
// with listings that can be made to fail. Paths are absolute and written
// with "/"; a missing parent folder is made as an entry is added. Listings
// come in name order. A link's target is absolute, or relative to the
// folder that holds the link; every link on the way is followed, at most 40.
//
//   FakeFileTree tree;
//   tree.add_file("/r/a.txt", 3);
//   tree.add_link("/r/loop", "/r");
//   ScopedOverride<FileTree> use(tree);
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include <velk/platform/folder_walk.h>

namespace velk::platform::testing {

class FakeFileTree : public FileTree {
 public:
  FakeFileTree() { nodes_["/"] = Node{EntryKind::Folder, {}, 0, next_id_++}; }

  void add_folder(const std::filesystem::path& path) { add(path, EntryKind::Folder, {}, 0); }
  void add_file(const std::filesystem::path& path, std::uint64_t size = 0) {
    add(path, EntryKind::Regular, {}, size);
  }
  void add_other(const std::filesystem::path& path) { add(path, EntryKind::Other, {}, 0); }
  void add_link(const std::filesystem::path& path, const std::filesystem::path& target) {
    add(path, EntryKind::Link, target.generic_string(), 0);
  }
  // Listing the folder `path` (as reached, links resolved) fails with `error`.
  void fail_listing(const std::filesystem::path& path, std::errc error) {
    std::lock_guard lock(mutex_);
    failing_[path.lexically_normal().generic_string()] = error;
  }
  // How many folders were listed.
  int listings() const {
    std::lock_guard lock(mutex_);
    return listings_;
  }

  std::error_code kind(const std::filesystem::path& path, Links links, EntryKind& out) const override {
    std::lock_guard lock(mutex_);
    std::string at;
    if (auto ec = resolve(path, links == Links::Followed, at)) return ec;
    auto it = nodes_.find(at);
    out = it == nodes_.end() ? EntryKind::Missing : it->second.kind;
    return {};
  }

  std::error_code list(const std::filesystem::path& folder, Links at_folder,
                       const std::function<bool(const ListedEntry&)>& visit) const override {
    std::map<std::string, Node> children;
    {
      std::lock_guard lock(mutex_);
      std::string at;
      if (auto ec = resolve(folder, at_folder == Links::Followed, at)) return ec;
      auto it = nodes_.find(at);
      if (it == nodes_.end()) return std::make_error_code(std::errc::no_such_file_or_directory);
      if (it->second.kind == EntryKind::Link) return std::make_error_code(std::errc::too_many_symbolic_link_levels);
      if (it->second.kind != EntryKind::Folder) return std::make_error_code(std::errc::not_a_directory);
      if (auto f = failing_.find(at); f != failing_.end()) return std::make_error_code(f->second);
      ++listings_;
      const std::string prefix = at == "/" ? at : at + "/";
      for (auto c = nodes_.lower_bound(prefix); c != nodes_.end() && c->first.starts_with(prefix); ++c) {
        const std::string name = c->first.substr(prefix.size());
        if (!name.empty() && name.find('/') == std::string::npos) children.emplace(name, c->second);
      }
    }
    for (const auto& [name, node] : children) {
      ListedEntry e;
      e.name = name;
      e.kind = node.kind;
      e.size = node.kind == EntryKind::Regular || node.kind == EntryKind::Other ? node.size : 0;
      if (!visit(e)) break;
    }
    return {};
  }

  std::error_code identity(const std::filesystem::path& path, FileId& out) const override {
    std::lock_guard lock(mutex_);
    std::string at;
    if (auto ec = resolve(path, true, at)) return ec;
    auto it = nodes_.find(at);
    if (it == nodes_.end()) return std::make_error_code(std::errc::no_such_file_or_directory);
    out = FileId{1, it->second.id};
    return {};
  }

 private:
  struct Node {
    EntryKind kind = EntryKind::Missing;
    std::string target;  // of a link
    std::uint64_t size = 0;
    std::uint64_t id = 0;
  };

  void add(const std::filesystem::path& path, EntryKind kind, std::string target, std::uint64_t size) {
    std::lock_guard lock(mutex_);
    const std::filesystem::path normal = path.lexically_normal();
    for (std::filesystem::path p = normal.parent_path(); p != p.parent_path(); p = p.parent_path()) {
      nodes_.try_emplace(p.generic_string(), Node{EntryKind::Folder, {}, 0, next_id_++});
    }
    nodes_[normal.generic_string()] = Node{kind, std::move(target), size, next_id_++};
  }

  // The node `path` reaches, every link on the way followed and the last
  // one only when `follow_last`; a path through a missing entry reaches a
  // name not in the tree.
  std::error_code resolve(const std::filesystem::path& path, bool follow_last, std::string& out) const {
    std::filesystem::path pending = path.lexically_normal();
    for (int hops = 0; hops <= 40; ++hops) {
      std::filesystem::path done = "/";
      bool restarted = false;
      for (auto it = std::next(pending.begin()); it != pending.end(); ++it) {
        if (it->empty()) continue;
        done /= *it;
        auto node = nodes_.find(done.generic_string());
        if (node == nodes_.end() || node->second.kind != EntryKind::Link) continue;
        if (std::next(it) == pending.end() && !follow_last) break;
        std::filesystem::path target = node->second.target;
        if (target.is_relative()) target = done.parent_path() / target;
        for (auto rest = std::next(it); rest != pending.end(); ++rest) target /= *rest;
        pending = target.lexically_normal();
        restarted = true;
        break;
      }
      if (!restarted) {
        out = done.generic_string();
        return {};
      }
    }
    return std::make_error_code(std::errc::too_many_symbolic_link_levels);
  }

  mutable std::mutex mutex_;
  std::map<std::string, Node> nodes_;
  std::map<std::string, std::errc> failing_;
  mutable int listings_ = 0;
  std::uint64_t next_id_ = 1;
};

}  // namespace velk::platform::testing
