// File primitives every reader and writer above the platform layer builds
// on: owned descriptors, exclusive owner-only creation, private folders,
// whole writes, reads (also at an offset), metadata, links, fsync, the
// atomic rename over a target and the rename that never replaces.
//
// Failures come back as std::error_code (empty on success), so that callers
// can word them in their own texts: `if (auto ec = replace_file(a, b)) ...`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <system_error>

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

// Creates exactly the folder `path` (its parent must exist), owner-only
// (0700 here) from the moment it exists. Anything already at `path` gives
// std::errc::file_exists, so a caller that picks an unpredictable name gets
// a folder nobody else made.
std::error_code create_private_dir_exclusive(const std::filesystem::path& path);

// Renames `from` over `to` atomically (the target is either the old file or
// the new one, never a mixture), then fsyncs the folder of `to` so that the
// rename itself survives a crash. `from` should already be fsynced
// (sync_file); replace_file fsyncs it again when it can open it.
std::error_code replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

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

// Moves the file position of `fd` to `offset` bytes from the start.
std::error_code seek_to(int fd, std::uint64_t offset);

// fsync of an open file.
std::error_code sync_file(int fd);
// fsync of a folder (opened O_DIRECTORY), so that entries made in it persist.
std::error_code sync_dir(const std::filesystem::path& dir);

// Size of a file, whether it is a regular file, its permission bits and
// the time of its last content change.
struct FileInfo {
  std::uint64_t size = 0;
  bool regular = false;
  unsigned mode = 0;        // permission bits only
  std::int64_t mtime = 0;   // whole seconds since 1970 (negative before)
};
// Of an open file.
std::error_code stat_fd(int fd, FileInfo& out);
// Of the file a path names, links followed.
std::error_code stat_path(const std::filesystem::path& path, FileInfo& out);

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

}  // namespace velk::platform
