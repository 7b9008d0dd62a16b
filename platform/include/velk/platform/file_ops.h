// File primitives every reader and writer above the platform layer builds
// on: owned descriptors, exclusive owner-only creation, private folders,
// whole writes, reads (also at an offset), metadata, links, fsync, the
// atomic rename over a target and the rename that never replaces; folders
// opened one step at a time without following links, with the operations
// relative to such a folder, file identities and real paths of open files;
// and the free space of a volume.
//
// Failures come back as std::error_code (empty on success), so that callers
// can word them in their own texts: `if (auto ec = replace_file(a, b)) ...`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "velk/platform/facility.h"

#include "velk/base/scoped_override.h"

namespace velk::platform {

// An owned file descriptor, closed when the object ends. Movable, not copyable.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the current descriptor (if any) and takes `fd`.
  void reset(int fd = -1);
  // Closes now and reports the close error (which can carry a delayed write error).
  std::error_code close();

 private:
  int fd_ = -1;
};

// A descriptor or the reason there is none.
struct OpenedFile {
  UniqueFd fd;
  std::error_code error;
  bool ok() const { return fd.valid(); }
};

// Creates `path` exclusively (O_CREAT|O_EXCL|O_CLOEXEC|O_NOFOLLOW, write-only)
// with `mode` (the process umask still applies). An existing file or link gives
// std::errc::file_exists.
OpenedFile create_exclusive(const std::filesystem::path& path, unsigned mode);

// Whether an open for reading may wait for the file to answer.
enum class ReadWait {
  Wait,    // as files normally open
  NoWait,  // the open and every read return at once (O_NONBLOCK here): a FIFO
           // with no writer opens and reads as empty instead of blocking.
           // Files on Windows never wait, so there it is the same as Wait.
};

// Opens an existing file for reading (O_CLOEXEC).
OpenedFile open_for_read(const std::filesystem::path& path, ReadWait wait = ReadWait::Wait);

// Opens an existing file for reading as open_for_read with ReadWait::NoWait,
// but without following a link at `path` itself (O_NOFOLLOW here;
// FILE_FLAG_OPEN_REPARSE_POINT on Windows): a link gives
// std::errc::too_many_symbolic_link_levels.
OpenedFile open_for_read_nofollow(const std::filesystem::path& path);

// Whether an open may follow a link at the path itself.
enum class LinkAtPath { Follow, Refuse };

// Opens an existing file for reading only when it is a regular file, judged
// on the open handle: opened without waiting (O_NONBLOCK here, so that a FIFO
// with no writer or a device never blocks the open), examined (fstat; on
// Windows the handle's attributes and file type) and then handed back for
// ordinary reads. A folder gives std::errc::is_a_directory and a FIFO,
// socket or device std::errc::invalid_argument, both unread; with
// LinkAtPath::Refuse a link at `path` gives
// std::errc::too_many_symbolic_link_levels. Every reader of a file named by
// someone else opens it this way (or through a helper built on it), and a
// file handed to a library that opens it by name is checked this way first.
OpenedFile open_regular_for_read(const std::filesystem::path& path, LinkAtPath link = LinkAtPath::Follow);

// Opens an existing file for writing from its first byte, without
// truncating it and without following a link at `path` itself
// (O_WRONLY|O_CLOEXEC|O_NOFOLLOW).
OpenedFile open_for_overwrite(const std::filesystem::path& path);

// Opens for appending only (O_APPEND|O_CLOEXEC). When `create_mode` is
// non-zero a missing file is created with that mode; when zero a missing file
// is an error.
OpenedFile open_for_append(const std::filesystem::path& path, unsigned create_mode);

// Creates the folder and any missing parents; every folder created here gets
// mode 0700. Folders that already exist are left as they are. An existing
// non-folder at `path` is an error (std::errc::not_a_directory).
std::error_code make_private_dir(const std::filesystem::path& path);

// Why `path` is not a private folder of this user, or an empty text when it
// is one: a real folder (a final link is not followed) owned by the calling
// user (on Windows also Administrators or SYSTEM) that no other user may
// write into (here: no group or other write bit; on Windows: no entry of the
// access list lets Everyone, Authenticated Users, Users or Anonymous write).
// The texts: "<path> is not a folder", "<path> belongs to another user",
// "<path> can be written by other users", or "<path>: " + the system's text.
std::string private_folder_problem(const std::filesystem::path& path);

// Creates exactly the folder `path` (its parent must exist), owner-only
// (0700 here) from the moment it exists. Anything already at `path` gives
// std::errc::file_exists, so a caller that picks an unpredictable name gets
// a folder nobody else made.
std::error_code create_private_dir_exclusive(const std::filesystem::path& path);

// Whether replace_file still has to flush the bytes of `from`.
enum class SourceFlush {
  Again,        // flushed again when it can be opened (the caller may not have)
  AlreadyDone,  // the caller flushed it through its own descriptor (sync_file)
};

// Renames `from` over `to` atomically (the target is either the old file or
// the new one, never a mixture), then fsyncs the folder of `to` so that the
// rename itself survives a crash. `from` should already be fsynced
// (sync_file); replace_file fsyncs it again when it can open it, unless the
// caller says it did.
std::error_code replace_file(const std::filesystem::path& from, const std::filesystem::path& to,
                             SourceFlush source = SourceFlush::Again);

// Writes every byte (retrying short writes and EINTR).
std::error_code write_all(int fd, std::span<const std::uint8_t> bytes);
std::error_code write_all(int fd, std::string_view bytes);

// Reads up to out.size() bytes (retrying EINTR); 0 at end of file.
// Returns the count, or -1 with `error` set.
std::ptrdiff_t read_some(int fd, std::span<std::uint8_t> out, std::error_code& error);

// Reads up to out.size() bytes starting `offset` bytes into the file
// (retrying EINTR); 0 at or past the end. The file position does not move
// here (on Windows it does). Returns the count, or -1 with `error` set.
std::ptrdiff_t read_at(int fd, std::span<std::uint8_t> out, std::uint64_t offset, std::error_code& error);

// Tells the system that `fd` is about to be read from start to end, so that
// it may read further ahead. A hint only: what reads return never changes,
// and a descriptor that is not open is ignored. (Windows asks for this when
// a file is opened, and its cache manager notices sequential reads by itself,
// so there it does nothing.)
void advise_sequential(int fd);

// Tells the system that the cached pages of the open file `fd` are no
// longer wanted, so that the next read of the file comes from the disk
// rather than from memory (posix_fadvise POSIX_FADV_DONTNEED here; pages not
// yet written are kept, so flush first). A hint: nothing changes what reads
// return. On Windows it does nothing. Asks the fault seam as
// FileOp::DropCache (its answer is ignored), so a test double sees it.
void drop_cached_pages(int fd);

// Moves the file position of `fd` to `offset` bytes from the start.
std::error_code seek_to(int fd, std::uint64_t offset);

// fsync of an open file.
std::error_code sync_file(int fd);
// fsync of a folder (opened O_DIRECTORY), so that entries made in it persist.
// On a thread that has joined a FolderSyncBatch the folder is only noted.
std::error_code sync_dir(const std::filesystem::path& dir);

// A group of changes whose folder entries need only persist together, at one
// point: a batch of moves into one folder whose journal is written after
// them. While the batch is open, sync_dir of a path on a thread that joined
// it notes the folder instead of flushing it (the place_without_replacing
// and replace_file flushes included); flush() then flushes every noted folder
// once. What the batch saves is one folder flush per item; the flushes of
// the files themselves are never put off.
class FolderSyncBatch {
 public:
  FolderSyncBatch() = default;
  ~FolderSyncBatch();  // flushes what is still noted; failures are lost, so call flush()
  FolderSyncBatch(const FolderSyncBatch&) = delete;
  FolderSyncBatch& operator=(const FolderSyncBatch&) = delete;

  // The calling thread belongs to the batch while the member lives (one
  // batch at a time per thread; an inner member wins until it ends).
  class Member {
   public:
    explicit Member(FolderSyncBatch& batch);
    ~Member();
    Member(const Member&) = delete;
    Member& operator=(const Member&) = delete;

   private:
    FolderSyncBatch* previous_;
  };

  // Flushes each noted folder once, in the order first noted, and forgets
  // them; the first failure, after every folder was tried.
  std::error_code flush();
  std::size_t noted() const;

  // Notes `dir` in the calling thread's batch and answers true, or answers
  // false when the thread belongs to none (the flush is then the caller's).
  static bool defer(const std::filesystem::path& dir);

 private:
  std::vector<std::filesystem::path> folders_;
  mutable std::mutex mutex_;
};

// Size of a file, whether it is a regular file, its permission bits, the
// time of its last content change and how many names it has.
struct FileInfo {
  std::uint64_t size = 0;
  bool regular = false;
  unsigned mode = 0;        // permission bits only
  std::int64_t mtime = 0;   // whole seconds since 1970 (negative before)
  std::uint64_t links = 1;  // the names the file has (hard links), itself included
};
// Of an open file.
std::error_code stat_fd(int fd, FileInfo& out);
// Of the file a path names, links followed.
std::error_code stat_path(const std::filesystem::path& path, FileInfo& out);

// Whether `path` names a file of a local volume of this machine by an
// absolute path, so that reading its metadata or handing it to a program
// reaches no other machine and depends on no working folder: here a path
// that begins with a single "/" (not "//"); on Windows a drive path
// "C:\..." or "C:/...", also in the long form "\\?\C:\...". UNC and
// device paths ("\\server\share\...", "\\?\UNC\...", "\\.\...",
// or the same with "/"), names relative to a folder or to the current drive
// ("x.exe", "\x.exe", "C:x.exe") and empty text are not.
bool is_local_absolute_path(std::string_view path);
// The Windows answer of is_local_absolute_path, as pure text (every build).
bool is_local_windows_drive_path(std::string_view path);

// Gives the file `to` the attributes of the file `from` (links followed):
// here its owner's permission bits (group and other bits are never given,
// so an owner-only copy stays owner-only); on Windows its hidden, system,
// archive and not-content-indexed attributes (SetFileAttributesW; read-only
// is not given, so whoever made the copy can still delete it).
std::error_code copy_file_attributes(const std::filesystem::path& from, const std::filesystem::path& to);

// Gives the file `existing` the further name `new_name` (a hard link).
// Anything already at `new_name` gives std::errc::file_exists; nothing is
// ever replaced.
std::error_code link_file(const std::filesystem::path& existing, const std::filesystem::path& new_name);

// Renames `from` to `to` in one step, only when nothing is at `to`
// (std::errc::file_exists otherwise). A file system that cannot rename
// without replacing answers std::errc::invalid_argument or
// std::errc::function_not_supported; the caller decides what to do then.
std::error_code rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes a file; a file that is already gone is no error.
std::error_code remove_file(const std::filesystem::path& path);

// ---- Copies, entry kinds and the fault seam ----

// Copies the content of the file `from` (links followed) to a new file `to`,
// made exclusively with the permission bits of `from` (on Windows the access
// of the folder it is made in), and flushes it to the disk. Anything already
// at `to` gives std::errc::file_exists and is left alone; a copy that fails
// part-way is removed. A source that is not a regular file is refused unread
// and without waiting: std::errc::is_a_directory for a folder,
// std::errc::invalid_argument for a FIFO, socket or device (this and the
// copies below).
std::error_code copy_to_new_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Makes `to` a new file with the content of `from` (links followed) that
// shares nothing a later write to `from` could change: a copy-on-write clone
// where the file system offers one (FICLONE here; on Windows the system's
// copy, which clones blocks itself where the volume can), else a full copy.
// Never a hard link. Made exclusively like copy_to_new_file (anything at
// `to` gives std::errc::file_exists; a copy that fails part-way is removed),
// but not flushed to the disk: callers that need that sync it themselves.
// Asks the fault seam as FileOp::Copy.
std::error_code clone_to_new_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Makes `to` a new file with the whole content of `from` (links followed)
// and its attributes: clone_to_new_file (a clone where the file system
// offers one, else the kernel's copy), then all of its permission bits; on
// Windows the system's copy (CopyFileExW), which carries the attributes
// along. Anything at `to` gives std::errc::file_exists; a copy that fails
// part-way is removed. Asks the fault seam as FileOp::Copy.
std::error_code copy_file_keeping_attributes(const std::filesystem::path& from, const std::filesystem::path& to);
// Whether a copy of the regular file `sample` into the existing folder
// `folder` would be a clone sharing its blocks, so that it takes no space
// of its own: tried here with an unnamed file in `folder` that vanishes
// when closed. Windows answers false (a copy there may or may not clone).
std::error_code clones_into(const std::filesystem::path& sample, const std::filesystem::path& folder, bool& out);
// The canonical absolute path of an existing file or folder: every link
// resolved and every "." and ".." gone (realpath here; on Windows the final
// path the system gives the opened object, GetFinalPathNameByHandleW, in
// its long-path form "\\?\C:\..."). A path that names nothing is an error.
std::error_code canonical_path(const std::filesystem::path& path, std::filesystem::path& out);
// Whether only a trusted account can have written the open file: it belongs
// to the user the process runs as or to the administrator (root here; the
// Administrators group or SYSTEM on Windows), and no other account may
// write it (no group or other write bit here; no access entry granting
// another account write access on Windows). `out` is false otherwise.
std::error_code written_only_by_owner_or_admin(int fd, bool& out);
// Whether the open file belongs to the user the process runs as: its owner
// is that user here; on Windows the token's user or the owner the token
// gives the objects it makes (the Administrators group for an elevated
// process). `out` is false otherwise.
std::error_code owned_by_caller(int fd, bool& out);

// What a path names, a link at the path itself not followed.
enum class EntryKind {
  Missing,
  Regular,
  Folder,
  Link,   // a symbolic link, or on Windows any name-surrogate reparse point (a junction)
  Other,  // a device, a FIFO, a socket
};
// The kind in `out`; a path that names nothing is EntryKind::Missing with no
// error, any other failure to examine it is an error.
std::error_code entry_kind(const std::filesystem::path& path, EntryKind& out);

// What a path names itself, a link at the path itself not followed (lstat
// and readlink here; on Windows the object opened with
// FILE_FLAG_OPEN_REPARSE_POINT, its file information and, for a
// name-surrogate reparse point, its reparse data).
struct EntryInfo {
  EntryKind kind = EntryKind::Missing;
  // For a link: the text it holds (UTF-8, as written into the link, not
  // resolved; on Windows its print name, else its substitute name without
  // the "\??\" prefix).
  std::string link_target;
  // The entry's own length: a file's bytes, a link's own size (never its
  // target's); 0 for folders.
  std::uint64_t size = 0;
  // How many names the file has (hard links); 1 for folders and links.
  std::uint64_t names = 1;
};
// The entry in `out`; a path that names nothing is EntryKind::Missing with
// no error, any other failure to examine it is an error. A link whose text
// cannot be read is still a Link (with empty link_target).
std::error_code entry_info(const std::filesystem::path& path, EntryInfo& out);

// One entry of a folder as the listing reports it, a link at it not
// followed: its kind (a link or junction is EntryKind::Link) and, for an
// entry that is not a folder or link, its length and the time of its last
// write (0 for folders and links).
struct ListedEntry {
  std::filesystem::path name;  // one component
  EntryKind kind = EntryKind::Other;
  std::uint64_t size = 0;
  std::int64_t mtime_ticks = 0;  // 100-ns units since 1970-01-01 UTC (negative before)
};

// 100-ns units a second, as mtime_ticks counts them.
inline constexpr std::int64_t kTicksPerSecond = 10'000'000;

// Whether list_folder may follow a link at the folder itself.
enum class ListFolderLink { Follow, Refuse };

// Hands `visit` the entries of `folder` ("." and ".." left out) in the order
// the file system gives them, until it answers false. No entry is opened and
// no link is followed: kind and size come from the entry itself (fstatat
// without following links here; the listing's attributes and reparse tag on
// Windows, where a name-surrogate reparse point is a Link). An entry that
// cannot be examined is passed over. With ListFolderLink::Refuse a link at
// `folder` itself gives std::errc::too_many_symbolic_link_levels. An error
// when the folder cannot be listed.
std::error_code list_folder(const std::filesystem::path& folder, ListFolderLink link,
                            const std::function<bool(const ListedEntry&)>& visit);

// The operations a test can make fail (platform/testing's FaultInjector):
// renames (replace_file, rename_no_replace), copies (copy_to_new_file), writes
// (write_all), flushes (sync_file, sync_dir), mode, owner or access changes
// (the file-security facility's set_mode, set_owner and apply_dacl_sddl) and
// file removals (remove_file); and the dropping of cached pages
// (drop_cached_pages), which cannot fail and is only seen.
enum class FileOp { Rename, Copy, Write, Sync, ModeChange, Remove, DropCache };

// The seam those operations ask before they act. A double installed with
// ScopedOverride<FileOpFaults> answers an error code to make the operation
// fail with it, untouched, or an empty code to let it run.
class FileOpFaults {
 public:
  virtual ~FileOpFaults() = default;
  virtual std::error_code before(FileOp op, const std::filesystem::path& path) = 0;
};

// The installed double's answer for this operation (empty without one).
inline std::error_code injected_fault(FileOp op, const std::filesystem::path& path) {
  FileOpFaults* faults = overridden<FileOpFaults>();
  return faults == nullptr ? std::error_code{} : faults->before(op, path);
}

// ---------------------------------------------------------------- anchored folders
//
// Acting on a path that someone else can change runs a check-then-act race:
// a folder of the path swapped for a link between the check and the act
// makes the act land elsewhere. The operations below act on what was opened
// instead: a folder opened step by step without following any link, files
// opened, created, renamed and removed relative to it, judged by the real
// path and the identity of what was opened.

// Which file an open file is: its device and inode here, the volume serial
// number and the file index on Windows.
struct FileId {
  std::uint64_t volume = 0;
  std::uint64_t index = 0;
  bool operator==(const FileId&) const = default;
};

// An open folder, reached without following a link. Movable, not copyable.
class DirHandle {
 public:
  DirHandle() = default;
  DirHandle(UniqueFd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
  bool valid() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }
  // The path it was opened by (every step of it a folder, none a link, when
  // it was opened).
  const std::filesystem::path& path() const { return path_; }

 private:
  UniqueFd fd_;
  std::filesystem::path path_;
};

struct OpenedDir {
  DirHandle dir;
  std::error_code error;
  bool ok() const { return dir.valid(); }
};

enum class MissingDirs {
  Fail,    // a missing folder is std::errc::no_such_file_or_directory
  Create,  // a missing folder is made (0777 less the umask here) and opened the same way
};

// Opens the absolute folder `path` from the root of its volume, one
// component at a time, each relative to the folder before it (openat with
// O_NOFOLLOW|O_DIRECTORY here; NtCreateFile relative to the parent's handle
// with FILE_OPEN_REPARSE_POINT on Windows). No link is followed anywhere: a
// link (or junction) in place of a folder gives
// std::errc::too_many_symbolic_link_levels, a file std::errc::not_a_directory.
// A relative path, or one with a "." or ".." component, gives
// std::errc::invalid_argument.
OpenedDir open_dir_nofollow(const std::filesystem::path& path, MissingDirs missing = MissingDirs::Fail);

// The steps open_dir_nofollow takes: the components of the absolute `path`
// after its root (a trailing separator adds none), or
// std::errc::invalid_argument for a relative path or a "." or ".." component.
std::error_code anchored_steps(const std::filesystem::path& path, std::vector<std::filesystem::path>& out);
// Whether `name` can name an entry of a folder in the operations below: one
// component, not "." or "..". Any other name gives std::errc::invalid_argument.
bool anchored_name_ok(const std::filesystem::path& name);

// Opens the entry `name` (one component) of `dir` for reading, without
// following a link at it (O_RDONLY|O_NOFOLLOW|O_NONBLOCK here, so that a FIFO
// never blocks the open). A link gives std::errc::too_many_symbolic_link_levels.
OpenedFile open_at_for_read(const DirHandle& dir, const std::filesystem::path& name);

// Creates the entry `name` of `dir` exclusively for writing with `mode`
// (the umask still applies; on Windows the folder's access list does), never
// following a link: anything at `name` gives std::errc::file_exists.
OpenedFile create_exclusive_at(const DirHandle& dir, const std::filesystem::path& name, unsigned mode);

// The identity of an open file or folder.
std::error_code file_id_of(int fd, FileId& out);
// The identity of the file or folder a path names, links followed (stat
// here; on Windows the object opened for its attributes, so a folder too).
std::error_code file_id_of_path(const std::filesystem::path& path, FileId& out);

// The path the system gives an open file or folder now (/proc/self/fd here,
// GetFinalPathNameByHandleW on Windows, without its "\\?\" prefix): links
// resolved, as the object was reached. A file that was removed meanwhile
// may have no such path (an error, or a path that names nothing).
std::error_code real_path_of(int fd, std::filesystem::path& out);

// Removes the entry `name` of `dir` only while it is still the file `id`;
// a link there is looked at itself, never followed. Another file at `name`
// gives std::errc::operation_canceled and is left as it is; nothing at
// `name` gives std::errc::no_such_file_or_directory. (Here the check and
// the removal are two calls on the same folder, so only a file that
// someone renames into this very folder in between can take the place of
// the checked one; on Windows the checked handle itself is deleted.)
std::error_code remove_at_if_same(const DirHandle& dir, const std::filesystem::path& name, const FileId& id);

// Removes the entry `name` of `dir` (a link itself, not what it names); an
// entry that is already gone is no error.
std::error_code remove_at(const DirHandle& dir, const std::filesystem::path& name);

// Renames the entry `from` of `dir` to `to` in the same folder, only when
// nothing is at `to` (std::errc::file_exists otherwise). Where the file
// system cannot rename without replacing, a hard link and a removal do it.
std::error_code rename_at_no_replace(const DirHandle& dir, const std::filesystem::path& from,
                                     const std::filesystem::path& to);

// Renames the entry `from` of `dir` over the entry `to` of the same folder
// in one step, replacing a file there (a link at `to` is replaced itself,
// never followed). Asks the fault seam as FileOp::Rename.
std::error_code replace_at(const DirHandle& dir, const std::filesystem::path& from, const std::filesystem::path& to);
// fsync of an open folder, so that entries made in it persist.
std::error_code sync_dir(const DirHandle& dir);

// The entries of `dir` in listing order, "." and ".." left out (readdir with
// one fstatat per entry that is not known to be a folder or link here;
// GetFileInformationByHandleEx's directory information on Windows). An
// entry that vanishes or cannot be examined while the listing runs is left
// out. `out` is replaced; the listing stops once it holds `limit` entries,
// so that a huge folder costs no more than the caller will look at.
std::error_code list_dir_at(const DirHandle& dir, std::vector<ListedEntry>& out,
                            std::size_t limit = static_cast<std::size_t>(-1));

// Opens the folder entry `name` of `dir` for listing, without following a
// link at it: a link (or junction) gives std::errc::too_many_symbolic_link_levels,
// anything else that is no folder std::errc::not_a_directory.
OpenedDir open_dir_at_nofollow(const DirHandle& dir, const std::filesystem::path& name);

// Whether make_private_dir_at may take a folder that is already there.
enum class ExistingDir {
  Use,     // a real folder already at the name is opened as it is
  Refuse,  // anything at the name gives std::errc::file_exists
};

// Makes the folder entry `name` of `dir` owner-only from the moment it
// exists (0700 here, whatever the umask; on Windows the protected access
// list of make_private_dir) and opens it, never following a link (mkdirat,
// then openat with O_NOFOLLOW|O_DIRECTORY here; NtCreateFile relative to
// the handle of `dir` with FILE_OPEN_REPARSE_POINT on Windows). With
// ExistingDir::Use a real folder already there is opened as it is; a link
// (or junction) there gives std::errc::too_many_symbolic_link_levels and
// anything else that is no folder std::errc::not_a_directory. The handle may
// set the folder's modification time (set_modified_ticks).
OpenedDir make_private_dir_at(const DirHandle& dir, const std::filesystem::path& name,
                              ExistingDir existing = ExistingDir::Use);

// The time of the last content change of an open file or folder, in
// 100-ns units since 1970-01-01 UTC (kTicksPerSecond a second; negative
// before): st_mtim here, the last write time on Windows.
std::error_code modified_ticks_of(int fd, std::int64_t& out);
// The same of what `path` names, a link at `path` itself not followed (its
// own time then): lstat here; on Windows the entry opened as itself.
std::error_code modified_ticks_of_entry(const std::filesystem::path& path, std::int64_t& out);
// Gives the open file or folder `fd` this modification time, to the 100 ns
// the value holds where the file system keeps them (futimens here, the
// access time left as it is; SetFileTime on Windows, creation and access
// times left as they are). `fd` must allow it: a file opened for writing,
// or a folder opened by make_private_dir_at. A later write to the file
// sets the time anew.
std::error_code set_modified_ticks(int fd, std::int64_t ticks);

// Removes the empty folder entry `name` of `dir`; a link there is never
// followed (it gives std::errc::not_a_directory), and nothing at `name` is no
// error. Asks the fault seam as FileOp::Remove.
std::error_code remove_dir_at(const DirHandle& dir, const std::filesystem::path& name);

// Removes the entry `name` of `dir` with everything below it, every step
// through a folder handle opened without following a link: a link or
// junction anywhere in the tree is removed as the link itself, and nothing
// below its target is touched. Stops at the first failure (std::errc::
// directory_not_empty is what remains when an entry below could not go).
// Asks the fault seam as FileOp::Remove for every entry it removes.
std::error_code remove_tree_at(const DirHandle& dir, const std::filesystem::path& name);

// ---------------------------------------------------------------- free space

// The free space of volumes, a facility of its own so that tests can choose
// the answer (platform/testing/fake_file_space.h).
class FileSpace {
 public:
  virtual ~FileSpace() = default;
  // The bytes an unprivileged writer can still write on the volume that
  // holds the existing folder `folder`.
  virtual std::error_code free_bytes(const std::filesystem::path& folder, std::uint64_t& out) const = 0;
};

inline FileSpace& file_space() { return current<FileSpace>(); }

}  // namespace velk::platform
