// One way to ask what a path names, to walk a folder tree and to change it.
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
// The operations below them resolve paths (canonical, weakly_canonical,
// absolute), make and remove folders and entries (a removal never follows a
// link: it removes the link, never what it names), rename, copy, and read a
// file's size and time; each says whether it follows links.
//
// All go through the FileTree facility, so that a test can hand them a tree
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

  // The operations of the free functions below, as they describe them.
  virtual std::error_code canonical(const std::filesystem::path& path, std::filesystem::path& out) const = 0;
  virtual std::error_code absolute(const std::filesystem::path& path, std::filesystem::path& out) const = 0;
  virtual std::error_code current_folder(std::filesystem::path& out) const = 0;
  virtual std::error_code file_size(const std::filesystem::path& path, std::uintmax_t& out) const = 0;
  virtual std::error_code last_write_time(const std::filesystem::path& path,
                                          std::filesystem::file_time_type& out) const = 0;
  virtual std::error_code set_last_write_time(const std::filesystem::path& path,
                                              std::filesystem::file_time_type time) = 0;
  virtual std::error_code create_directory(const std::filesystem::path& path, bool& created) = 0;
  virtual std::error_code remove_entry(const std::filesystem::path& path, bool& removed) = 0;
  virtual std::error_code rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  virtual std::error_code copy_file_replacing(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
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

// ---- Resolution

// The absolute path of an existing file or folder with every link on the way
// and at its end followed (on Windows every name-surrogate reparse point,
// junctions too) and no "." or ".." left; on Windows a drive path "C:\...",
// a share "\\server\share\...". A path that names nothing (a dangling link
// too) is an error.
std::error_code canonical(const std::filesystem::path& path, std::filesystem::path& out);
// The longest leading part of `path` that names something (links followed),
// made canonical, with the rest appended and "." and ".." taken out by the
// text alone; when no leading part exists, `path` normalized by its text.
// An error only when a leading part cannot be examined or resolved.
std::error_code weakly_canonical(const std::filesystem::path& path, std::filesystem::path& out);
// `path` made absolute against the current folder by its text alone: no
// link is looked at and nothing need exist (on Windows the system's full
// path, which also takes "." and ".." out).
std::error_code absolute(const std::filesystem::path& path, std::filesystem::path& out);
// The current folder of the process.
std::error_code current_folder(std::filesystem::path& out);
// Whether `a` and `b` name the same file or folder, links followed; false
// when either cannot be examined.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

// ---- Sizes and times (links followed)

// The length of the regular file `path` names: a folder gives
// std::errc::is_a_directory, anything else that is no regular file
// std::errc::not_supported.
std::error_code file_size(const std::filesystem::path& path, std::uintmax_t& out);
// The time of the last content change of what `path` names.
std::error_code last_write_time(const std::filesystem::path& path, std::filesystem::file_time_type& out);
// Gives what `path` names this time of last content change.
std::error_code set_last_write_time(const std::filesystem::path& path, std::filesystem::file_time_type time);
// The listing's mtime_ticks (ListedEntry, WalkEntry) as a file time.
std::filesystem::file_time_type file_time_of_ticks(std::int64_t ticks);

// ---- Changes

// Makes the folder `path` (its parent must exist); `created` says whether it
// was made. A folder already there (or a link to one) is no error; anything
// else there gives std::errc::file_exists.
std::error_code create_directory(const std::filesystem::path& path, bool& created);
// Makes the folder `path` and any missing parents (0777 less the umask
// here). Folders already there (or links to folders) are used as they are;
// anything else on the way or at `path` gives std::errc::not_a_directory.
std::error_code create_directories(const std::filesystem::path& path);
// Removes the file, link or empty folder `path` itself: a link is removed,
// never followed (on Windows a junction or symbolic link to a folder too).
// Nothing at `path` is no error; `removed` says whether anything went.
std::error_code remove_entry(const std::filesystem::path& path, bool* removed = nullptr);
// Removes `path` and everything below it, never following a link: a link
// (on Windows any name-surrogate reparse point, junctions too) anywhere in
// the tree, `path` itself included, is removed as the link and nothing below
// what it names is touched. Nothing at `path` is no error; `removed` counts
// the entries that went. Stops at the first failure.
std::error_code remove_all(const std::filesystem::path& path, std::uintmax_t* removed = nullptr);
// Renames `from` to `to`, replacing a file at `to` (a link at `to` is
// replaced itself; an empty folder may be replaced by a folder here, never
// on Windows). A link at `from` is renamed itself. Nothing is flushed: for
// a rename that must survive a crash see replace_file.
std::error_code rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to);
// Copies the content and permission bits of the file `from` (links
// followed) to `to`, replacing the content of a file there (a link at `to`
// is followed). Not flushed to the disk.
std::error_code copy_file_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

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

// The options of a walk over the entries of one folder only (max_depth 1),
// as a listing of the folder gives them, with the caller stating how a link
// at the folder itself and links among its entries are taken. A folder that
// cannot be listed gives no entries (WalkErrors::Skip; the failure is still
// in WalkResult::error).
inline WalkOptions one_folder(Links at_folder, Links entries) {
  WalkOptions options;
  options.root_link = at_folder;
  options.links = entries;
  options.max_depth = 1;
  options.errors = WalkErrors::Skip;
  return options;
}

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
