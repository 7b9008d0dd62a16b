// One way to ask what a path names and to walk a folder tree.
//
// kind() and exists() say what a path names, a link at the path itself
// followed or not as the caller states. FolderWalk hands out the entries
// below a root, depth first, each folder's entries in listing order and a
// folder's own entries right after it: with a depth cap, an entry cap, a
// deadline, a link policy whose default is not to follow, an error policy
// (count, skip or stop) and, when links are followed, a set of the folders
// already walked so that a loop of links is walked once. On Windows a
// name-surrogate reparse point (a symbolic link, a junction) is a link.
//
// Both go through the FileTree facility, so that a test can hand them a tree
// of its own (platform/testing/fake_file_tree.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <system_error>

#include "velk/platform/facility.h"
#include "velk/platform/file_ops.h"

namespace velk::platform {

// Whether a link is followed to what it names.
enum class Links {
  NotFollowed,  // the link itself: EntryKind::Link
  Followed,     // what it names, to the end of a chain of links (Missing for a dangling one)
};

// The file system as kind(), exists() and FolderWalk see it.
class FileTree {
 public:
  virtual ~FileTree() = default;
  // What `path` names; a path that names nothing (or a followed link that
  // leads nowhere) is EntryKind::Missing with no error, any other failure
  // to examine it an error.
  virtual std::error_code kind(const std::filesystem::path& path, Links links, EntryKind& out) const = 0;
  // Hands `visit` the entries of `folder` (list_folder: kinds from the
  // entries themselves, no link among them followed) until it answers
  // false. With Links::NotFollowed a link at `folder` itself gives
  // std::errc::too_many_symbolic_link_levels.
  virtual std::error_code list(const std::filesystem::path& folder, Links at_folder,
                               const std::function<bool(const ListedEntry&)>& visit) const = 0;
  // Which folder or file `path` names, links followed.
  virtual std::error_code identity(const std::filesystem::path& path, FileId& out) const = 0;
};

inline FileTree& file_tree() { return current<FileTree>(); }

// What `path` names in `out`, as FileTree::kind.
std::error_code kind(const std::filesystem::path& path, Links links, EntryKind& out);
// The same, a path that cannot be examined counted as Missing.
EntryKind kind(const std::filesystem::path& path, Links links);
// Whether `path` names something (a path that cannot be examined does not).
// With Links::NotFollowed a dangling link exists; with Links::Followed it
// does not.
bool exists(const std::filesystem::path& path, Links links);

// What a walk does when a folder below the root cannot be listed, or when a
// followed link cannot be examined.
enum class WalkErrors {
  Count,  // passed over and counted in WalkResult::failures (the first one kept in `error`)
  Skip,   // passed over silently
  Stop,   // the walk ends with it in `error`
};

inline constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();

struct WalkOptions {
  // Links below the root: not followed, a link is handed out as a Link and
  // never entered. Followed: a link to a folder is entered (once per folder,
  // whatever the number of links to it).
  Links links = Links::NotFollowed;
  // A link at the root itself: not followed, the walk fails with
  // std::errc::too_many_symbolic_link_levels.
  Links root_link = Links::NotFollowed;
  WalkErrors errors = WalkErrors::Count;
  // The levels handed out: 1 is the root's own entries only.
  std::size_t max_depth = kNoLimit;
  // The most entries handed out.
  std::size_t max_entries = kNoLimit;
  // Once the clock facility's monotonic time reaches it, the walk ends.
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

struct WalkEntry {
  std::filesystem::path path;      // the root joined with `relative`
  std::filesystem::path relative;  // below the root
  EntryKind kind = EntryKind::Other;  // the entry itself (a link is EntryKind::Link)
  // What the entry names: for a link under Links::Followed what it leads to
  // (Missing for a dangling one); otherwise `kind`.
  EntryKind target = EntryKind::Other;
  std::uint64_t size = 0;        // as listed: 0 for folders and links
  std::int64_t mtime_ticks = 0;  // as listed: 0 for folders and links
  std::size_t depth = 1;         // 1 for the root's own entries
};

// The visitor's answer.
enum class WalkStep {
  Continue,    // and enter the entry when it is a folder the walk enters
  SkipFolder,  // do not enter this folder
  Stop,        // end the walk (WalkResult::stopped)
};

struct WalkResult {
  std::size_t entries = 0;   // handed out
  std::size_t failures = 0;  // passed over under WalkErrors::Count
  // The root's failure (a missing root gives std::errc::no_such_file_or_directory),
  // the first failure counted, or the one that stopped the walk.
  std::error_code error;
  std::filesystem::path error_path;  // the folder or entry `error` is about
  bool depth_capped = false;   // a folder at the depth cap was not entered
  bool entry_capped = false;   // the entry cap was reached with entries left
  bool timed_out = false;      // the deadline passed
  bool stopped = false;        // the visitor or WalkErrors::Stop ended it
  std::size_t loops = 0;       // followed links to a folder already walked, not entered again
  // Every entry below the root was handed out (the depth cap aside).
  bool complete() const { return !error && failures == 0 && !entry_capped && !timed_out && !stopped; }
};

class FolderWalk {
 public:
  explicit FolderWalk(std::filesystem::path root, WalkOptions options = {});
  WalkResult run(const std::function<WalkStep(const WalkEntry&)>& visit) const;

 private:
  std::filesystem::path root_;
  WalkOptions options_;
};

}  // namespace velk::platform
