// File-tree double: folders, files, links and other entries held in memory,
// with listings and removals that can be made to fail. Paths are absolute
// and written with "/" (a relative path is taken against the current
// folder, "/" unless set); a missing parent folder is made as an entry is
// added. Listings come in name order. A link's target is absolute, or
// relative to the folder that holds the link; every link on the way is
// followed, at most 40. The operations that change the tree change it in
// memory; a file's content is only its size.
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

// Keeps a whole file tree in one sorted map from absolute path text to node, and answers file
// operations from it. Most operations first turn their path into a map key through `resolve`,
// which follows links, and then look up or change the node under that key. Folders hold no child
// lists: what is below a folder is found by key prefix. Scripted failures sit in separate maps
// under the same kind of key. One mutex guards all of it; public methods take it, and the private
// helpers other than `add` expect it to be held.
class FakeFileTree : public FileTree {
 public:
  // The root must exist from the start: `add` stops before it when filling in parents, and
  // `parent_folder` looks it up for an entry such as "/x".
  FakeFileTree() { nodes_["/"] = Node{EntryKind::Folder, {}, 0, next_id_++}; }

  void add_folder(const std::filesystem::path& path) { add(path, EntryKind::Folder, {}, 0); }
  void add_file(const std::filesystem::path& path, std::uint64_t size = 0) {
    add(path, EntryKind::Regular, {}, size);
  }
  void add_other(const std::filesystem::path& path) { add(path, EntryKind::Other, {}, 0); }
  void add_link(const std::filesystem::path& path, const std::filesystem::path& target) {
    // The target is stored as text and not checked, so a link may point to nothing or back to
    // itself.
    add(path, EntryKind::Link, target.generic_string(), 0);
  }
  // Listing the folder `path` (as reached, links resolved) fails with `error`.
  void fail_listing(const std::filesystem::path& path, std::errc error) {
    std::lock_guard lock(mutex_);
    failing_[path.lexically_normal().generic_string()] = error;
  }
  // Removing the entry `path` (as reached, a last link not followed) fails with `error`.
  void fail_removal(const std::filesystem::path& path, std::errc error) {
    std::lock_guard lock(mutex_);
    failing_removal_[path.lexically_normal().generic_string()] = error;
  }
  void set_current_folder(const std::filesystem::path& path) {
    std::lock_guard lock(mutex_);
    current_ = path.lexically_normal();
  }
  // What is at `path` itself (EntryKind::Missing when nothing), for checks.
  EntryKind kind_of(const std::filesystem::path& path) const {
    std::lock_guard lock(mutex_);
    // Looked up without `resolve`, so links on the way are not followed either: with "/r/loop"
    // pointing to "/r", "/r/loop/a.txt" is Missing here, while kind() finds "/r/a.txt".
    auto it = nodes_.find(rooted(path).generic_string());
    return it == nodes_.end() ? EntryKind::Missing : it->second.kind;
  }
  // How many folders were listed.
  int listings() const {
    std::lock_guard lock(mutex_);
    return listings_;
  }

  std::error_code kind(const std::filesystem::path& path, Links links, EntryKind& out) const override {
    std::lock_guard lock(mutex_);
    std::string at;
    // A missing entry is no error for `resolve`; it is reported below as EntryKind::Missing with a
    // success code.
    if (auto ec = resolve(path, links == Links::Followed, at)) return ec;
    auto it = nodes_.find(at);
    out = it == nodes_.end() ? EntryKind::Missing : it->second.kind;
    return {};
  }

  std::error_code list(const std::filesystem::path& folder, Links at_folder,
                       const std::function<bool(const ListedEntry&)>& visit) const override {
    // Children are copied under the lock and visited after it is released, so `visit` may call
    // back into the tree without deadlock. Changes it makes do not alter the listing in progress.
    std::map<std::string, Node> children;
    {
      std::lock_guard lock(mutex_);
      std::string at;
      if (auto ec = resolve(folder, at_folder == Links::Followed, at)) return ec;
      auto it = nodes_.find(at);
      if (it == nodes_.end()) return std::make_error_code(std::errc::no_such_file_or_directory);
      // Reached only when the caller asked for links not to be followed, since a followed path
      // never ends on a link.
      if (it->second.kind == EntryKind::Link) return std::make_error_code(std::errc::too_many_symbolic_link_levels);
      if (it->second.kind != EntryKind::Folder) return std::make_error_code(std::errc::not_a_directory);
      // Checked after existence and kind, so a scripted error shows only for a real folder, and
      // before the counter, so a failed listing is not counted.
      if (auto f = failing_.find(at); f != failing_.end()) return std::make_error_code(f->second);
      ++listings_;
      // The closing slash keeps "/rx" out of the listing of "/r"; the root already ends in one.
      const std::string prefix = at == "/" ? at : at + "/";
      for (auto c = nodes_.lower_bound(prefix); c != nodes_.end() && c->first.starts_with(prefix); ++c) {
        const std::string name = c->first.substr(prefix.size());
        // Only direct children pass: for "/r", the key "/r/a.txt" gives "a.txt" and is kept, while
        // "/r/sub/b" gives "sub/b" and is skipped. The name is empty when the root meets its own
        // key.
        if (!name.empty() && name.find('/') == std::string::npos) children.emplace(name, c->second);
      }
    }
    for (const auto& [name, node] : children) {
      ListedEntry e;
      e.name = name;
      e.kind = node.kind;
      e.size = node.kind == EntryKind::Regular || node.kind == EntryKind::Other ? node.size : 0;
      // A visitor that returns false ends the listing early, which still counts as success.
      if (!visit(e)) break;
    }
    return {};
  }

  std::error_code identity(const std::filesystem::path& path, FileId& out) const override {
    std::lock_guard lock(mutex_);
    const Node* node = nullptr;
    if (auto ec = find(path, true, node)) return ec;
    // The first value is the same for every entry, so identities differ by node id alone. Links
    // are followed, so a link and its target compare equal.
    out = FileId{1, node->id};
    return {};
  }

  std::error_code canonical(const std::filesystem::path& path, std::filesystem::path& out) const override {
    std::lock_guard lock(mutex_);
    std::string at;
    if (auto ec = resolve(path, true, at)) return ec;
    // `resolve` also succeeds for names not in the tree, so existence needs its own check.
    if (nodes_.find(at) == nodes_.end()) return std::make_error_code(std::errc::no_such_file_or_directory);
    out = at;
    return {};
  }
  std::error_code absolute(const std::filesystem::path& path, std::filesystem::path& out) const override {
    std::lock_guard lock(mutex_);
    // Only joins the paths: with "/r" as the current folder, "b/../c" becomes "/r/b/../c". Nothing
    // is normalized, followed or checked for existence.
    out = path.is_absolute() ? path : current_ / path;
    return {};
  }
  std::error_code current_folder(std::filesystem::path& out) const override {
    std::lock_guard lock(mutex_);
    out = current_;
    return {};
  }
  std::error_code file_size(const std::filesystem::path& path, std::uintmax_t& out) const override {
    std::lock_guard lock(mutex_);
    const Node* node = nullptr;
    if (auto ec = find(path, true, node)) return ec;
    if (node->kind == EntryKind::Folder) return std::make_error_code(std::errc::is_a_directory);
    if (node->kind != EntryKind::Regular) return std::make_error_code(std::errc::not_supported);
    out = node->size;
    return {};
  }
  std::error_code last_write_time(const std::filesystem::path& path,
                                  std::filesystem::file_time_type& out) const override {
    std::lock_guard lock(mutex_);
    const Node* node = nullptr;
    if (auto ec = find(path, true, node)) return ec;
    out = node->mtime;
    return {};
  }
  std::error_code set_last_write_time(const std::filesystem::path& path,
                                      std::filesystem::file_time_type time) override {
    std::lock_guard lock(mutex_);
    const Node* node = nullptr;
    if (auto ec = find(path, true, node)) return ec;
    // `find` is shared with the const readers and so yields a const node; the map itself is not
    // const in this method, which makes the cast valid.
    const_cast<Node*>(node)->mtime = time;
    return {};
  }
  std::error_code create_directory(const std::filesystem::path& path, bool& created) override {
    std::lock_guard lock(mutex_);
    created = false;
    std::string at;
    // The last link is followed, so calling this on a link to a missing name creates the folder at
    // the link's target.
    if (auto ec = resolve(path, true, at)) return ec;
    if (auto it = nodes_.find(at); it != nodes_.end()) {
      // An existing folder is success with `created` left false; anything else in the way is an
      // error.
      return it->second.kind == EntryKind::Folder ? std::error_code{} : std::make_error_code(std::errc::file_exists);
    }
    // Unlike `add`, this does not make missing parents.
    if (auto ec = parent_folder(at)) return ec;
    nodes_[at] = Node{EntryKind::Folder, {}, 0, next_id_++};
    created = true;
    return {};
  }
  std::error_code remove_entry(const std::filesystem::path& path, bool& removed) override {
    std::lock_guard lock(mutex_);
    removed = false;
    std::string at;
    // The last link is not followed, so removing a link leaves its target alone.
    if (auto ec = resolve(path, false, at)) return ec;
    auto it = nodes_.find(at);
    // Nothing to remove is success with `removed` false, even if a failure is scripted for that
    // path.
    if (it == nodes_.end()) return {};
    if (auto f = failing_removal_.find(at); f != failing_removal_.end()) return std::make_error_code(f->second);
    // Removal is not recursive; a caller must empty the folder first.
    if (it->second.kind == EntryKind::Folder && has_children(at)) {
      return std::make_error_code(std::errc::directory_not_empty);
    }
    nodes_.erase(it);
    removed = true;
    return {};
  }
  std::error_code rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to) override {
    std::lock_guard lock(mutex_);
    std::string src, dst;
    if (auto ec = resolve(from, false, src)) return ec;
    if (auto ec = resolve(to, false, dst)) return ec;
    auto it = nodes_.find(src);
    if (it == nodes_.end()) return std::make_error_code(std::errc::no_such_file_or_directory);
    // Comes after the existence check, so renaming a missing entry to itself still fails.
    if (src == dst) return {};
    if (auto ec = parent_folder(dst)) return ec;
    if (auto there = nodes_.find(dst); there != nodes_.end()) {
      const bool from_folder = it->second.kind == EntryKind::Folder;
      const bool to_folder = there->second.kind == EntryKind::Folder;
      // A folder can replace only a folder, and a non-folder only a non-folder; links count as
      // non-folders. The error names what is in the way: a file onto a folder gives
      // is_a_directory.
      if (from_folder != to_folder) {
        return std::make_error_code(to_folder ? std::errc::is_a_directory : std::errc::not_a_directory);
      }
      if (to_folder && has_children(dst)) return std::make_error_code(std::errc::directory_not_empty);
    }
    // A folder cannot move below itself, as "/r" to "/r/sub". The slash still allows "/r" to
    // "/r2".
    if (dst.starts_with(src + "/")) return std::make_error_code(std::errc::invalid_argument);
    // The entry and everything below it move.
    std::map<std::string, Node> moved;
    moved[dst] = it->second;
    const std::string prefix = src + "/";
    for (auto c = nodes_.lower_bound(prefix); c != nodes_.end() && c->first.starts_with(prefix);) {
      // Swaps the front of the key: moving "/a" to "/b" turns "/a/x/f" into "/b/x/f". Nodes are
      // copied whole, so ids, times and link targets stay as they were.
      moved[dst + "/" + c->first.substr(prefix.size())] = c->second;
      // erase returns the next element, which is why the loop header has no increment.
      c = nodes_.erase(c);
    }
    nodes_.erase(src);
    // Assignment overwrites the file, link or empty folder that was at the destination.
    for (auto& [key, node] : moved) nodes_[key] = node;
    return {};
  }
  std::error_code copy_file_replacing(const std::filesystem::path& from, const std::filesystem::path& to) override {
    std::lock_guard lock(mutex_);
    const Node* source = nullptr;
    if (auto ec = find(from, true, source)) return ec;
    if (source->kind != EntryKind::Regular) return std::make_error_code(std::errc::not_supported);
    std::string dst;
    // A link at the destination is followed, so its target is written and the link stays.
    if (auto ec = resolve(to, true, dst)) return ec;
    if (auto there = nodes_.find(dst); there != nodes_.end() && there->second.kind != EntryKind::Regular) {
      return std::make_error_code(std::errc::not_supported);
    }
    if (auto ec = parent_folder(dst)) return ec;
    Node copy = *source;
    // The copy keeps the source's size and write time but is a new file, so its identity differs
    // from the source and from any file it replaces.
    copy.id = next_id_++;
    nodes_[dst] = copy;
    return {};
  }

 private:
  struct Node {
    EntryKind kind = EntryKind::Missing;
    std::string target;  // of a link
    std::uint64_t size = 0;
    std::uint64_t id = 0;
    std::filesystem::file_time_type mtime{};
  };

  std::filesystem::path rooted(const std::filesystem::path& path) const {
    // ".." is folded as text before links are looked at, so "/r/loop/../x" becomes "/r/x" wherever
    // "loop" points.
    return (path.is_absolute() ? path : current_ / path).lexically_normal();
  }
  // The node `path` names (links followed as `resolve` follows them), or
  // std::errc::no_such_file_or_directory.
  std::error_code find(const std::filesystem::path& path, bool follow_last, const Node*& out) const {
    std::string at;
    if (auto ec = resolve(path, follow_last, at)) return ec;
    auto it = nodes_.find(at);
    if (it == nodes_.end()) return std::make_error_code(std::errc::no_such_file_or_directory);
    // Points into `nodes_`, so it may be used only while the lock is held and the entry is not
    // erased.
    out = &it->second;
    return {};
  }
  // Whether the resolved `at` sits in a folder that exists.
  std::error_code parent_folder(const std::string& at) const {
    const std::string parent = std::filesystem::path(at).parent_path().generic_string();
    auto it = nodes_.find(parent);
    if (it == nodes_.end()) return std::make_error_code(std::errc::no_such_file_or_directory);
    if (it->second.kind != EntryKind::Folder) return std::make_error_code(std::errc::not_a_directory);
    return {};
  }
  bool has_children(const std::string& at) const {
    const std::string prefix = at == "/" ? at : at + "/";
    // Keys sharing a prefix are adjacent, so the first key at or after it decides. For "/" the
    // root's own key matches, so the root always counts as non-empty and remove_entry refuses it.
    auto c = nodes_.lower_bound(prefix);
    return c != nodes_.end() && c->first.starts_with(prefix);
  }

  void add(const std::filesystem::path& path, EntryKind kind, std::string target, std::uint64_t size) {
    std::lock_guard lock(mutex_);
    const std::filesystem::path normal = path.lexically_normal();
    // Ends at the root, which is its own parent path.
    for (std::filesystem::path p = normal.parent_path(); p != p.parent_path(); p = p.parent_path()) {
      // try_emplace leaves an existing entry as it is, whatever its kind. The id is drawn either
      // way, so ids are unique but can have gaps.
      nodes_.try_emplace(p.generic_string(), Node{EntryKind::Folder, {}, 0, next_id_++});
    }
    // Adding over an existing entry replaces it under a new id; entries below it stay.
    nodes_[normal.generic_string()] = Node{kind, std::move(target), size, next_id_++};
  }

  // The node `path` reaches, every link on the way followed and the last
  // one only when `follow_last`; a path through a missing entry reaches a
  // name not in the tree.
  std::error_code resolve(const std::filesystem::path& path, bool follow_last, std::string& out) const {
    std::filesystem::path pending = rooted(path);
    // Each pass follows at most one link, so the 41 passes allow 40 links plus a last pass that
    // finds none. A loop runs out of passes and ends in the error below.
    for (int hops = 0; hops <= 40; ++hops) {
      std::filesystem::path done = "/";
      bool restarted = false;
      for (auto it = std::next(pending.begin()); it != pending.end(); ++it) {
        // A trailing slash yields an empty last element. It also means the link before it is not
        // last, so "/r/loop/" is followed even without `follow_last`.
        if (it->empty()) continue;
        done /= *it;
        auto node = nodes_.find(done.generic_string());
        // A missing element does not stop the walk. The remaining names are still appended, which
        // gives create_directory the key for its new entry.
        if (node == nodes_.end() || node->second.kind != EntryKind::Link) continue;
        if (std::next(it) == pending.end() && !follow_last) break;
        std::filesystem::path target = node->second.target;
        // With "/r/l" linking to "b", the path "/r/l/c" becomes "/r/b" here and "/r/b/c" once the
        // rest is appended.
        if (target.is_relative()) target = done.parent_path() / target;
        for (auto rest = std::next(it); rest != pending.end(); ++rest) target /= *rest;
        // The walk starts again from the root because the target may itself pass through links.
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
  // Sorted by text, so a subtree is one run of keys starting at "path/". Siblings may come between
  // a folder and that run: "/r", "/r.x", "/r/a".
  std::map<std::string, Node> nodes_;
  std::map<std::string, std::errc> failing_;
  // Kept apart from the nodes, so a scripted failure stays with the path when its entry is
  // removed, renamed or added again.
  std::map<std::string, std::errc> failing_removal_;
  std::filesystem::path current_ = "/";
  mutable int listings_ = 0;
  std::uint64_t next_id_ = 1;
};

}  // namespace velk::platform::testing
