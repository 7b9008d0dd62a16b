/*
 * Carries out file and folder operations with Linux system calls and gives failures back as error
 * codes taken from errno. Descriptors travel in UniqueFd owners, and opens are retried when a
 * signal interrupts them. One group of functions takes whole paths; another works on single names
 * inside an already open folder, so that a path changed meanwhile cannot lead it elsewhere. To
 * replace a file durably, the new content is written and flushed first, then renamed, and the
 * folder is flushed last. Several operations ask injected_fault first and return its error instead
 * of doing the work.
 */
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "velk/platform/file_ops.h"

namespace velk::platform {
namespace {

namespace fs = std::filesystem;

// Reads errno, so it has to come before any other call that may change it.
std::error_code last_error() { return {errno, std::generic_category()}; }

// Fills either the descriptor or the error, never both. The mode counts only when the flags
// include O_CREAT.
OpenedFile open_with(const fs::path& path, int flags, unsigned mode) {
  OpenedFile out;
  int fd;
  do {
    fd = ::open(path.c_str(), flags, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    out.error = last_error();
  } else {
    out.fd.reset(fd);
  }
  return out;
}

// A bare name such as "a.txt" has an empty parent, which cannot be opened; "." stands for it.
fs::path folder_of(const fs::path& p) {
  fs::path parent = p.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

}  // namespace

// Takes ownership of the new descriptor and drops any close error of the old one. The argument
// must not be the descriptor already held, which is closed first.
void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

// Unlike reset, this reports a failed close, which can be the first sign of a failed write. The
// member is cleared whatever the result, so a second call does nothing and succeeds.
std::error_code UniqueFd::close() {
  if (fd_ < 0) return {};
  int rc = ::close(fd_);
  fd_ = -1;
  // EINTR after close: the descriptor is gone on Linux; do not retry.
  if (rc != 0 && errno != EINTR) return last_error();
  return {};
}

// O_EXCL makes the open fail when the name exists in any form, a dangling link included. The umask
// still takes bits from the mode.
OpenedFile create_exclusive(const fs::path& path, unsigned mode) {
  return open_with(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
}

// With NoWait, opening a FIFO that has no writer returns at once instead of blocking.
OpenedFile open_for_read(const fs::path& path, ReadWait wait) {
  return open_with(path, O_RDONLY | O_CLOEXEC | (wait == ReadWait::NoWait ? O_NONBLOCK : 0), 0);
}

OpenedFile open_for_read_nofollow(const fs::path& path) {
  return open_with(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW, 0);
}

// Opens without blocking, checks the kind on the descriptor and only then restores blocking reads,
// so the file checked is the file the caller reads.
OpenedFile open_regular_for_read(const fs::path& path, LinkAtPath link) {
  OpenedFile f = open_with(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | (link == LinkAtPath::Refuse ? O_NOFOLLOW : 0), 0);
  if (!f.ok()) return f;
  struct stat st {};
  // The error is stored while f still holds its descriptor, so the close on return cannot change
  // it.
  if (::fstat(f.fd.get(), &st) != 0) return OpenedFile{UniqueFd(), last_error()};
  if (!S_ISREG(st.st_mode)) {
    const auto why = S_ISDIR(st.st_mode) ? std::errc::is_a_directory : std::errc::invalid_argument;
    return OpenedFile{UniqueFd(), std::make_error_code(why)};
  }
  // A regular file: reads from here on behave as after an ordinary open.
  const int flags = ::fcntl(f.fd.get(), F_GETFL);
  // Clears this one flag and keeps the others as they are.
  if (flags < 0 || ::fcntl(f.fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return OpenedFile{UniqueFd(), last_error()};
  return f;
}

// Does not truncate: old bytes past the end of what the caller writes remain in the file.
OpenedFile open_for_overwrite(const fs::path& path) { return open_with(path, O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0); }

// A create_mode of 0 means that the file must already exist. O_APPEND puts each write at the
// current end, even when another process appends too.
OpenedFile open_for_append(const fs::path& path, unsigned create_mode) {
  int flags = O_WRONLY | O_APPEND | O_CLOEXEC;
  if (create_mode != 0) flags |= O_CREAT;
  return open_with(path, flags, create_mode);
}

// Creates the missing folders of a path, each 0700, and leaves those that exist as they are. For
// /a/b/c with only /a present, the walk up collects c and then b, and the reversed loop makes b
// before c.
std::error_code make_private_dir(const fs::path& path) {
  if (path.empty()) return std::make_error_code(std::errc::invalid_argument);
  // Walk from the outermost missing folder inwards.
  std::vector<fs::path> missing;
  fs::path cur = path;
  while (true) {
    struct stat st {};
    // stat follows links, so a link to a folder counts as a folder here.
    if (::stat(cur.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::not_a_directory);
      break;
    }
    if (errno != ENOENT) return last_error();
    missing.push_back(cur);
    fs::path parent = cur.parent_path();
    // A relative path runs out of parents and the root is its own parent; either one ends the
    // walk.
    if (parent.empty() || parent == cur) break;
    cur = parent;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0) {
      if (errno != EEXIST) return last_error();
      struct stat st {};
      if (::stat(it->c_str(), &st) != 0) return last_error();
      if (!S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::not_a_directory);
      continue;  // made by someone else meanwhile: leave it as it is
    }
    // The umask may have taken bits away; the folder is exactly 0700.
    if (::chmod(it->c_str(), 0700) != 0) return last_error();
  }
  return {};
}

// Gives an empty string when nothing is wrong, otherwise a sentence for the user. lstat does not
// follow a link, so a link to a folder is "not a folder". Others may read the folder but not write
// to it: 0755 passes, 0775 does not.
std::string private_folder_problem(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return path.string() + ": " + last_error().message();
  if (!S_ISDIR(st.st_mode)) return path.string() + " is not a folder";
  if (st.st_uid != ::geteuid()) return path.string() + " belongs to another user";
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return path.string() + " can be written by other users";
  return {};
}

// An existing entry is an error here, unlike in make_private_dir, and the parent folder has to
// exist.
std::error_code create_private_dir_exclusive(const fs::path& path) {
  if (path.empty()) return std::make_error_code(std::errc::invalid_argument);
  if (::mkdir(path.c_str(), 0700) != 0) return last_error();
  // The umask can only have taken bits away; make it exactly 0700.
  if (::chmod(path.c_str(), 0700) != 0) return last_error();
  return {};
}

std::error_code sync_file(int fd) {
  if (auto ec = injected_fault(FileOp::Sync, {})) return ec;
  if (::fsync(fd) != 0) return last_error();
  return {};
}

std::error_code sync_dir(const fs::path& dir) {
  // When defer answers true, success is returned without a flush here.
  if (FolderSyncBatch::defer(dir)) return {};
  if (auto ec = injected_fault(FileOp::Sync, dir)) return ec;
  OpenedFile d = open_with(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (!d.ok()) return d.error;
  // EINVAL comes from file systems that cannot fsync a folder, and counts as done.
  if (::fsync(d.fd.get()) != 0 && errno != EINVAL) return last_error();
  return {};
}

// rename swaps the name in one step, so a reader finds either the old file or the new one. An
// error from the last step, the folder flush, arrives when the rename has already taken effect.
std::error_code replace_file(const fs::path& from, const fs::path& to, SourceFlush source) {
  if (source == SourceFlush::Again) {
    OpenedFile f = open_with(from, O_RDONLY | O_CLOEXEC | O_NOFOLLOW, 0);
    if (f.ok()) {
      if (auto ec = sync_file(f.fd.get())) return ec;
    }
  }
  if (auto ec = injected_fault(FileOp::Rename, to)) return ec;
  // Both paths must be on the same file system, otherwise this fails with EXDEV.
  if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
  return sync_dir(folder_of(to));
}

// write may take only part of the data: of 10 bytes it may accept 4, and the next turn offers the
// other 6. After an error, a part may already be in the file.
std::error_code write_all(int fd, std::span<const std::uint8_t> bytes) {
  if (auto ec = injected_fault(FileOp::Write, {})) return ec;
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    // Without this a write that takes nothing would keep the loop going for ever.
    if (n == 0) return std::make_error_code(std::errc::io_error);
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::error_code write_all(int fd, std::string_view bytes) {
  return write_all(fd, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

namespace {
// The count a read call gives, the call retried on EINTR; -1 with `error`
// set when it fails.
template <class Read>
std::ptrdiff_t read_retrying(Read read, std::error_code& error) {
  while (true) {
    const ssize_t n = read();
    if (n >= 0) {
      // Cleared on success, so a caller that reuses the variable does not see an older error.
      error.clear();
      return n;
    }
    if (errno == EINTR) continue;
    error = last_error();
    return -1;
  }
}
}  // namespace

// May give fewer bytes than the span holds, so callers that need them all have to loop; 0 means
// the end of the file.
std::ptrdiff_t read_some(int fd, std::span<std::uint8_t> out, std::error_code& error) {
  return read_retrying([&] { return ::read(fd, out.data(), out.size()); }, error);
}

// Leaves the descriptor's own position alone, unlike read_some.
std::ptrdiff_t read_at(int fd, std::span<std::uint8_t> out, std::uint64_t offset, std::error_code& error) {
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    error.clear();
    return 0;  // no file reaches that far
  }
  return read_retrying([&] { return ::pread(fd, out.data(), out.size(), static_cast<off_t>(offset)); }, error);
}

void advise_sequential(int fd) {
  // Offset 0 with length 0 covers the whole file. This is a hint, so its result is ignored.
  if (fd >= 0) (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
}

void drop_cached_pages(int fd) {
  (void)injected_fault(FileOp::DropCache, {});
  // The kernel drops only pages already written out, so data just written has to be flushed first
  // for this to have an effect on it.
  if (fd >= 0) (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
}

std::error_code seek_to(int fd, std::uint64_t offset) {
  // The limit that read_at treats as end of file is an error here, since there is no such position
  // to move to.
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    return std::make_error_code(std::errc::invalid_argument);
  }
  if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) return last_error();
  return {};
}

namespace {
// `rc` is the answer of the stat call that filled `st`.
std::error_code info_from(int rc, const struct stat& st, FileInfo& out) {
  // Has to run right after the stat call, while errno is still its own; out stays untouched on
  // failure.
  if (rc != 0) return last_error();
  out.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  out.regular = S_ISREG(st.st_mode);
  // Cuts off the file type and keeps the permission, set-id and sticky bits: 0100644 becomes 0644.
  out.mode = static_cast<unsigned>(st.st_mode & 07777);
  out.mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  out.links = static_cast<std::uint64_t>(st.st_nlink);
  return {};
}
}  // namespace

std::error_code stat_fd(int fd, FileInfo& out) {
  struct stat st {};
  const int rc = ::fstat(fd, &st);
  return info_from(rc, st, out);
}

// Follows links, so the answer describes the target.
std::error_code stat_path(const fs::path& path, FileInfo& out) {
  struct stat st {};
  const int rc = ::stat(path.c_str(), &st);
  return info_from(rc, st, out);
}

// "//" may name something else than "/" (POSIX leaves it to the system), so
// only a single leading "/" counts.
bool is_local_absolute_path(std::string_view path) {
  // "/" and "/a" pass; "", "a" and "//a" do not.
  return !path.empty() && path[0] == '/' && (path.size() == 1 || path[1] != '/');
}

std::error_code copy_file_attributes(const fs::path& from, const fs::path& to) {
  if (auto ec = injected_fault(FileOp::ModeChange, to)) return ec;
  struct stat st {};
  if (::stat(from.c_str(), &st) != 0) return last_error();
  // Only the owner's bits are carried over, and group and others get none: 0755 becomes 0700, and
  // 0644 becomes 0600.
  if (::chmod(to.c_str(), static_cast<mode_t>(st.st_mode & 0700)) != 0) return last_error();
  return {};
}

// link never replaces: an existing new_name gives EEXIST.
std::error_code link_file(const fs::path& existing, const fs::path& new_name) {
  if (::link(existing.c_str(), new_name.c_str()) != 0) return last_error();
  return {};
}

std::error_code rename_no_replace(const fs::path& from, const fs::path& to) {
  if (auto ec = injected_fault(FileOp::Rename, to)) return ec;
  // The kernel tests for the target and renames in one step, so no file can appear in between and
  // be overwritten. Unlike replace_file, this does not flush the folder.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) return last_error();
  return {};
}

std::error_code remove_file(const fs::path& path) {
  if (auto ec = injected_fault(FileOp::Remove, path)) return ec;
  // A file that is already gone counts as removed.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return last_error();
  return {};
}

namespace {

// CopyAndFlush skips the clone request and ends with an fsync; CloneOrCopy tries the clone, falls
// back to copying, and does not flush.
enum class CopyHow { CopyAndFlush, CloneOrCopy };

// Shared by the copy and clone functions. The target must not exist yet, and a failure after its
// creation removes it again, so no partial copy stays behind.
std::error_code new_file_from(const fs::path& from, const fs::path& to, CopyHow how) {
  if (auto ec = injected_fault(FileOp::Copy, to)) return ec;
  // Opened without waiting: a FIFO put in the file's place must not stall
  // the copy (it is refused below, unread).
  OpenedFile in = open_for_read(from, ReadWait::NoWait);
  if (!in.ok()) return in.error;
  struct stat st {};
  if (::fstat(in.fd.get(), &st) != 0) return last_error();
  if (S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::is_a_directory);
  if (!S_ISREG(st.st_mode)) return std::make_error_code(std::errc::invalid_argument);
  // Created with the source's permission bits less the umask; copy_file_keeping_attributes sets
  // them in full afterwards.
  OpenedFile out = create_exclusive(to, static_cast<unsigned>(st.st_mode & 0777));
  if (!out.ok()) return out.error;
  // Used only once this call has created the target, so it cannot delete a file that was there
  // before. The error comes in by value, out of reach of what close and unlink do to errno.
  auto fail = [&](std::error_code ec) {
    out.fd.reset();
    (void)::unlink(to.c_str());
    return ec;
  };
  if (how == CopyHow::CloneOrCopy) {
    // A clone shares the blocks until either side writes; then the writer
    // gets blocks of its own. Only file systems with shared extents offer it.
    if (::ioctl(out.fd.get(), FICLONE, in.fd.get()) == 0) {
      if (auto ec = out.fd.close()) return fail(ec);
      return {};
    }
  }
  // The kernel copies without the bytes passing through here where it can;
  // otherwise (another file system, an old kernel) read and write in pieces.
  bool kernel_copy = true;
  std::vector<std::uint8_t> buf;
  while (true) {
    if (kernel_copy) {
      // With null offsets the kernel uses and advances the positions of both descriptors. Each
      // call moves at most 1 GiB, so 3 GiB take at least three calls and one more that answers 0.
      const ssize_t n = ::copy_file_range(in.fd.get(), nullptr, out.fd.get(), nullptr, 1u << 30, 0);
      if (n > 0) continue;
      if (n == 0) break;
      if (errno == EINTR) continue;
      // These four errors mean that this way of copying is not available here; others, such as a
      // full disk, end the copy.
      if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return fail(last_error());
      kernel_copy = false;
      // The buffer of 1 MiB is allocated only for the fallback. Since the positions have moved
      // along, reading goes on where the kernel copy stopped.
      buf.resize(1u << 20);
    }
    std::error_code ec;
    const std::ptrdiff_t n = read_some(in.fd.get(), buf, ec);
    if (n < 0) return fail(ec);
    if (n == 0) break;
    if (auto wec = write_all(out.fd.get(), std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)))) {
      return fail(wec);
    }
  }
  if (how == CopyHow::CopyAndFlush) {
    // Flushed before the close, while there is still a descriptor to flush.
    if (auto ec = sync_file(out.fd.get())) return fail(ec);
  }
  if (auto ec = out.fd.close()) return fail(ec);
  return {};
}

}  // namespace

std::error_code copy_to_new_file(const fs::path& from, const fs::path& to) {
  return new_file_from(from, to, CopyHow::CopyAndFlush);
}

std::error_code clone_to_new_file(const fs::path& from, const fs::path& to) {
  return new_file_from(from, to, CopyHow::CloneOrCopy);
}

std::error_code copy_file_keeping_attributes(const fs::path& from, const fs::path& to) {
  // Creation is subject to the umask: a 0666 source under umask 022 gives a 0644 copy, and the
  // chmod below makes it 0666.
  if (auto ec = clone_to_new_file(from, to)) return ec;
  // The whole permission bits, past the umask the creation met.
  struct stat st {};
  if (::stat(from.c_str(), &st) != 0 || ::chmod(to.c_str(), static_cast<mode_t>(st.st_mode & 0777)) != 0) {
    // Kept before the unlink, which may change errno.
    const std::error_code ec = last_error();
    (void)::unlink(to.c_str());
    return ec;
  }
  return {};
}

// Finds out by trying: it clones the sample into a nameless file in the folder. That file
// disappears when its descriptor closes, so nothing needs cleaning up.
std::error_code clones_into(const fs::path& sample, const fs::path& folder, bool& out) {
  out = false;
  OpenedFile in = open_for_read(sample, ReadWait::NoWait);
  if (!in.ok()) return in.error;
  UniqueFd probe(::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  if (!probe.valid()) {
    // No unnamed files on this file system: no clone can be told apart.
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return {};
    return last_error();
  }
  // A refused clone is an answer and not an error: out is false and the call succeeds.
  out = ::ioctl(probe.get(), FICLONE, in.fd.get()) == 0;
  return {};
}

std::error_code canonical_path(const fs::path& path, fs::path& out) {
  // With a null buffer realpath allocates the result, which is freed below. Each part of the path
  // has to exist.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return last_error();
  out = fs::path(resolved);
  std::free(resolved);
  return {};
}

// True when the caller or root owns the file and neither group nor others may write: 0755 passes,
// 0775 does not. On an error out stays false.
std::error_code written_only_by_owner_or_admin(int fd, bool& out) {
  out = false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return last_error();
  const bool trusted_owner = st.st_uid == ::geteuid() || st.st_uid == 0;
  out = trusted_owner && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  return {};
}

// Stricter on the owner than the check above: a file of root's counts only when the caller is
// root.
std::error_code owned_by_caller(int fd, bool& out) {
  out = false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return last_error();
  out = st.st_uid == ::geteuid();
  return {};
}

std::error_code entry_kind(const fs::path& path, EntryKind& out) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // ENOTDIR means that something on the way is not a folder, so the entry cannot exist either.
    if (errno == ENOENT || errno == ENOTDIR) {
      out = EntryKind::Missing;
      return {};
    }
    return last_error();
  }
  if (S_ISLNK(st.st_mode)) {
    out = EntryKind::Link;
  } else if (S_ISDIR(st.st_mode)) {
    out = EntryKind::Folder;
  } else if (S_ISREG(st.st_mode)) {
    out = EntryKind::Regular;
  } else {
    out = EntryKind::Other;
  }
  return {};
}

// A missing entry is a success that leaves out at its defaults; a link is described itself, not
// its target.
std::error_code entry_info(const fs::path& path, EntryInfo& out) {
  out = EntryInfo{};
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return last_error();
  }
  if (S_ISLNK(st.st_mode)) {
    out.kind = EntryKind::Link;
    out.size = static_cast<std::uint64_t>(st.st_size);
    // One byte more than expected shows whether the target was cut: for size 5 the buffer has 6,
    // so 5 bytes read are complete, while 6 may not be and leave link_target empty. Links that
    // report size 0 get 257 bytes.
    std::string text(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 256) + 1, '\0');
    const ssize_t n = ::readlink(path.c_str(), text.data(), text.size());
    if (n >= 0 && static_cast<std::size_t>(n) < text.size()) out.link_target.assign(text.data(), static_cast<std::size_t>(n));
    return {};
  }
  if (S_ISDIR(st.st_mode)) {
    out.kind = EntryKind::Folder;
    return {};
  }
  out.kind = S_ISREG(st.st_mode) ? EntryKind::Regular : EntryKind::Other;
  out.size = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
  out.names = st.st_nlink > 0 ? static_cast<std::uint64_t>(st.st_nlink) : 1;
  return {};
}

namespace {

// Lists the open folder `fd` (taken over and closed here), "." and ".." left
// out, handing each entry to `visit` until it answers false. The kind comes
// from the entry type where the file system gives one; anything else costs
// one fstatat that does not follow a link. An entry that vanishes while the
// listing runs is passed over.
template <class Visit>
std::error_code list_open_folder(int fd, Visit&& visit) {
  // On success the stream owns the descriptor and closedir closes it; on failure it is still ours
  // to close.
  DIR* stream = ::fdopendir(fd);
  if (stream == nullptr) {
    const std::error_code ec = last_error();
    ::close(fd);
    return ec;
  }
  std::error_code failure;
  for (;;) {
    // readdir gives null both at the end and on an error, and only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
    const dirent* d = ::readdir(stream);
    if (d == nullptr) {
      if (errno != 0) failure = last_error();
      break;
    }
    const std::string_view name(d->d_name);
    if (name == "." || name == "..") continue;
    ListedEntry entry;
    entry.name = std::string(name);
    // Folders and links carry only their kind. A regular file is looked up below even when its
    // type is known, because its size and time are needed.
    if (d->d_type == DT_DIR) {
      entry.kind = EntryKind::Folder;
    } else if (d->d_type == DT_LNK) {
      entry.kind = EntryKind::Link;
    } else {
      struct stat st {};
      if (::fstatat(::dirfd(stream), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        entry.kind = EntryKind::Folder;
      } else if (S_ISLNK(st.st_mode)) {
        entry.kind = EntryKind::Link;
      } else {
        entry.kind = S_ISREG(st.st_mode) ? EntryKind::Regular : EntryKind::Other;
        entry.size = static_cast<std::uint64_t>(st.st_size);
        // One tick is 100 nanoseconds; what is left over is dropped, so 250 ns give 2 ticks.
        entry.mtime_ticks = static_cast<std::int64_t>(st.st_mtim.tv_sec) * kTicksPerSecond +
                            static_cast<std::int64_t>(st.st_mtim.tv_nsec) / 100;
      }
    }
    // A visitor that has seen enough ends the listing without an error.
    if (!visit(std::move(entry))) break;
  }
  ::closedir(stream);
  return failure;
}

}  // namespace

std::error_code list_folder(const fs::path& folder, ListFolderLink link,
                            const std::function<bool(const ListedEntry&)>& visit) {
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (link == ListFolderLink::Refuse ? O_NOFOLLOW : 0);
  int fd;
  do {
    fd = ::open(folder.c_str(), flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // O_NOFOLLOW|O_DIRECTORY on a link answers ENOTDIR on some kernels.
    if (link == ListFolderLink::Refuse && (errno == ELOOP || errno == ENOTDIR)) {
      struct stat st {};
      if (::lstat(folder.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        // A refused link gets this one code, whichever errno the kernel chose.
        return std::make_error_code(std::errc::too_many_symbolic_link_levels);
      }
      errno = errno == 0 ? ENOTDIR : errno;
    }
    return last_error();
  }
  return list_open_folder(fd, [&](ListedEntry&& entry) { return visit(entry); });
}

// ---------------------------------------------------------------- anchored folders

namespace {

std::error_code errc(std::errc e) { return std::make_error_code(e); }

// Gives the bare descriptor, which the caller has to take over, or -1 with errno still set.
int retry_openat(int dir, const char* name, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::openat(dir, name, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Why `name` in `dir` could not be opened as a folder or file without
// following: a link is named as one, whatever the open answered.
std::error_code open_failure(int dir, const char* name, int open_errno) {
  if (open_errno == ELOOP || open_errno == ENOTDIR || open_errno == EMLINK) {
    struct stat st {};
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      return errc(std::errc::too_many_symbolic_link_levels);
    }
  }
  return {open_errno, std::generic_category()};
}

// Opens the folder `name` of `dir` without following it. The last folder of
// a path is opened for reading (so that it can be fsynced); the ones on the
// way only as a path, so that a folder one may only pass through is enough.
int open_folder_step(int dir, const char* name, bool last) {
  const int common = O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int fd = retry_openat(dir, name, (last ? O_RDONLY : O_PATH) | common);
  // A last folder that may not be read is still opened as a path. It can then serve as an anchor
  // for names, but fsync on it fails with EBADF, which sync_dir for a handle accepts.
  if (fd < 0 && last && errno == EACCES) fd = retry_openat(dir, name, O_PATH | common);
  return fd;
}

}  // namespace

// Walks down from "/" one name at a time, each opened relative to the folder before it. O_NOFOLLOW
// guards only the last name of a path, so opening the whole path at once would still follow links
// on the way.
OpenedDir open_dir_nofollow(const fs::path& path, MissingDirs missing) {
  OpenedDir out;
  std::vector<fs::path> parts;
  out.error = anchored_steps(path, parts);
  if (out.error) return out;
  // With no parts the root itself is the folder asked for, so it is opened for reading.
  UniqueFd cur(retry_openat(AT_FDCWD, "/", (parts.empty() ? O_RDONLY : O_PATH) | O_DIRECTORY | O_CLOEXEC));
  if (!cur) {
    out.error = last_error();
    return out;
  }
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const char* name = parts[i].c_str();
    const bool last = i + 1 == parts.size();
    int fd = open_folder_step(cur.get(), name, last);
    if (fd < 0 && errno == ENOENT && missing == MissingDirs::Create) {
      // EEXIST means that someone else made the entry meanwhile; the open that follows decides
      // whether it is a folder.
      if (::mkdirat(cur.get(), name, 0777) != 0 && errno != EEXIST) {
        out.error = last_error();
        return out;
      }
      fd = open_folder_step(cur.get(), name, last);
    }
    if (fd < 0) {
      out.error = open_failure(cur.get(), name, errno);
      return out;
    }
    // Closes the parent, which is no longer needed once the child is open.
    cur.reset(fd);
    // O_PATH|O_NOFOLLOW would hand out a link itself; only a folder passes.
    struct stat st {};
    if (::fstat(cur.get(), &st) != 0) {
      out.error = last_error();
      return out;
    }
    if (!S_ISDIR(st.st_mode)) {
      out.error = errc(S_ISLNK(st.st_mode) ? std::errc::too_many_symbolic_link_levels : std::errc::not_a_directory);
      return out;
    }
  }
  out.dir = DirHandle(std::move(cur), path);
  return out;
}

// Does not check the kind, and the descriptor stays non-blocking; O_NONBLOCK keeps a FIFO under
// this name from stalling the open.
OpenedFile open_at_for_read(const DirHandle& dir, const fs::path& name) {
  OpenedFile out;
  if (!anchored_name_ok(name)) {
    out.error = errc(std::errc::invalid_argument);
    return out;
  }
  const int fd = retry_openat(dir.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    out.error = open_failure(dir.fd(), name.c_str(), errno);
    return out;
  }
  out.fd.reset(fd);
  return out;
}

// The name must be new: an existing file or link gives EEXIST and is left alone.
OpenedFile create_exclusive_at(const DirHandle& dir, const fs::path& name, unsigned mode) {
  OpenedFile out;
  if (!anchored_name_ok(name)) {
    out.error = errc(std::errc::invalid_argument);
    return out;
  }
  const int fd = retry_openat(dir.fd(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                              static_cast<mode_t>(mode));
  if (fd < 0) {
    out.error = last_error();
    return out;
  }
  out.fd.reset(fd);
  return out;
}

// Device and inode together name a file whatever its path, but a removed file's inode number can
// be used again.
std::error_code file_id_of(int fd, FileId& out) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return last_error();
  out.volume = static_cast<std::uint64_t>(st.st_dev);
  out.index = static_cast<std::uint64_t>(st.st_ino);
  return {};
}

std::error_code file_id_of_path(const fs::path& path, FileId& out) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return last_error();
  out.volume = static_cast<std::uint64_t>(st.st_dev);
  out.index = static_cast<std::uint64_t>(st.st_ino);
  return {};
}

std::error_code real_path_of(int fd, fs::path& out) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::vector<char> buf(4096);
  while (true) {
    const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
    if (n < 0) return last_error();
    // readlink cuts a long target without saying so, so a full buffer may be incomplete. It is
    // doubled from 4096 bytes and tried again, up to 1 MiB.
    if (static_cast<std::size_t>(n) < buf.size()) {
      out = fs::path(std::string(buf.data(), static_cast<std::size_t>(n)));
      return {};
    }
    if (buf.size() >= (1u << 20)) return errc(std::errc::filename_too_long);
    buf.resize(buf.size() * 2);
  }
}

// Removes the name only while it still stands for the file with this id; another file there gives
// operation_canceled and stays. A missing name is an error here, unlike in remove_at.
std::error_code remove_at_if_same(const DirHandle& dir, const fs::path& name, const FileId& id) {
  if (!anchored_name_ok(name)) return errc(std::errc::invalid_argument);
  struct stat st {};
  if (::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return last_error();
  if (static_cast<std::uint64_t>(st.st_dev) != id.volume || static_cast<std::uint64_t>(st.st_ino) != id.index) {
    return errc(std::errc::operation_canceled);
  }
  if (::unlinkat(dir.fd(), name.c_str(), 0) != 0) return last_error();
  return {};
}

std::error_code remove_at(const DirHandle& dir, const fs::path& name) {
  if (!anchored_name_ok(name)) return errc(std::errc::invalid_argument);
  if (::unlinkat(dir.fd(), name.c_str(), 0) != 0 && errno != ENOENT) return last_error();
  return {};
}

std::error_code rename_at_no_replace(const DirHandle& dir, const fs::path& from, const fs::path& to) {
  if (!anchored_name_ok(from) || !anchored_name_ok(to)) return errc(std::errc::invalid_argument);
  if (::renameat2(dir.fd(), from.c_str(), dir.fd(), to.c_str(), RENAME_NOREPLACE) == 0) return {};
  // Only these two errors say that the flag is not supported; others, such as EEXIST, are the real
  // answer.
  if (errno != EINVAL && errno != ENOSYS) return last_error();
  // No exclusive rename here: a hard link never replaces either.
  if (::linkat(dir.fd(), from.c_str(), dir.fd(), to.c_str(), 0) != 0) return last_error();
  // Both names lead to the file until this succeeds; if it fails, both remain and the error is
  // returned.
  if (::unlinkat(dir.fd(), from.c_str(), 0) != 0) return last_error();
  return {};
}

// Replaces an existing target in one step but does not flush the folder; a caller that needs the
// new name on disk calls sync_dir afterwards.
std::error_code replace_at(const DirHandle& dir, const fs::path& from, const fs::path& to) {
  if (!anchored_name_ok(from) || !anchored_name_ok(to)) return errc(std::errc::invalid_argument);
  if (auto ec = injected_fault(FileOp::Rename, dir.path() / to)) return ec;
  if (::renameat(dir.fd(), from.c_str(), dir.fd(), to.c_str()) != 0) return last_error();
  return {};
}

std::error_code list_dir_at(const DirHandle& dir, std::vector<ListedEntry>& out, std::size_t limit) {
  out.clear();
  if (limit == 0) return {};
  // A fresh open of the folder itself, so that the listing has its own
  // position and the handle stays usable.
  const int fd = retry_openat(dir.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return last_error();
  return list_open_folder(fd, [&](ListedEntry&& entry) {
    out.push_back(std::move(entry));
    // The entry is stored before the test, so a limit of 3 stops right after the third one.
    return out.size() < limit;
  });
}

OpenedDir open_dir_at_nofollow(const DirHandle& dir, const fs::path& name) {
  OpenedDir out;
  if (!anchored_name_ok(name)) {
    out.error = errc(std::errc::invalid_argument);
    return out;
  }
  // Opened as a last step, hence for reading where permitted, so the handle can be flushed.
  const int fd = open_folder_step(dir.fd(), name.c_str(), true);
  if (fd < 0) {
    out.error = open_failure(dir.fd(), name.c_str(), errno);
    return out;
  }
  UniqueFd opened(fd);
  struct stat st {};
  if (::fstat(opened.get(), &st) != 0) {
    out.error = last_error();
    return out;
  }
  if (!S_ISDIR(st.st_mode)) {
    out.error = errc(S_ISLNK(st.st_mode) ? std::errc::too_many_symbolic_link_levels : std::errc::not_a_directory);
    return out;
  }
  out.dir = DirHandle(std::move(opened), dir.path() / name);
  return out;
}

// Makes a 0700 folder, or with an existing one opens it or refuses, as the caller chose.
OpenedDir make_private_dir_at(const DirHandle& dir, const fs::path& name, ExistingDir existing) {
  OpenedDir out;
  if (!anchored_name_ok(name)) {
    out.error = errc(std::errc::invalid_argument);
    return out;
  }
  if (::mkdirat(dir.fd(), name.c_str(), 0700) != 0) {
    if (errno != EEXIST || existing == ExistingDir::Refuse) {
      out.error = last_error();
      return out;
    }
    // A folder that was already there keeps its mode; only one made here is set to 0700.
    return open_dir_at_nofollow(dir, name);
  }
  // Made here: opened without following a link (one swapped in since is
  // refused), then exactly 0700 whatever the umask took away.
  out = open_dir_at_nofollow(dir, name);
  if (out.ok() && ::fchmod(out.dir.fd(), 0700) != 0) {
    const std::error_code ec = last_error();
    // Drops the opened handle, so a failed call does not also return a folder.
    out = OpenedDir{};
    out.error = ec;
  }
  return out;
}

namespace {
std::int64_t ticks_of(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * kTicksPerSecond + static_cast<std::int64_t>(t.tv_nsec) / 100;
}
}  // namespace

std::error_code modified_ticks_of(int fd, std::int64_t& out) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return last_error();
  out = ticks_of(st.st_mtim);
  return {};
}

// lstat gives a link's own time, not that of its target.
std::error_code modified_ticks_of_entry(const fs::path& path, std::int64_t& out) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return last_error();
  out = ticks_of(st.st_mtim);
  return {};
}

std::error_code set_modified_ticks(int fd, std::int64_t ticks) {
  std::int64_t secs = ticks / kTicksPerSecond;
  std::int64_t rest = ticks % kTicksPerSecond;
  // Division rounds towards zero, but tv_nsec must not be negative. For -1 tick, secs is 0 and
  // rest is -1; this turns them into second -1 and kTicksPerSecond - 1 ticks, the same instant.
  if (rest < 0) {
    rest += kTicksPerSecond;
    --secs;
  }
  struct timespec times[2];
  times[0].tv_sec = 0;
  // Leaves the access time as it is.
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(secs);
  times[1].tv_nsec = static_cast<long>(rest * 100);
  if (::futimens(fd, times) != 0) return last_error();
  return {};
}

std::error_code remove_dir_at(const DirHandle& dir, const fs::path& name) {
  if (!anchored_name_ok(name)) return errc(std::errc::invalid_argument);
  if (auto ec = injected_fault(FileOp::Remove, dir.path() / name)) return ec;
  // AT_REMOVEDIR removes only an empty folder; one that is already gone counts as removed.
  if (::unlinkat(dir.fd(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    // POSIX allows EEXIST as well as ENOTEMPTY for a folder with entries, so both reach the caller
    // as the same error.
    if (errno == EEXIST) return errc(std::errc::directory_not_empty);
    return last_error();
  }
  return {};
}

// Unlike the overload for a path, this flushes at once, without asking FolderSyncBatch or
// injected_fault.
std::error_code sync_dir(const DirHandle& dir) {
  // A folder opened only as a path (one we may pass through but not read)
  // cannot be fsynced; its entries are as durable as the file system makes them.
  if (::fsync(dir.fd()) != 0 && errno != EINVAL && errno != EBADF) return last_error();
  return {};
}

// ---------------------------------------------------------------- free space

namespace {

class HostFileSpace final : public FileSpace {
 public:
  std::error_code free_bytes(const fs::path& folder, std::uint64_t& out) const override {
    struct statvfs st {};
    int rc;
    do {
      rc = ::statvfs(folder.c_str(), &st);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return last_error();
    // f_bavail leaves out the blocks kept for root, and it counts units of f_frsize: 1000 units of
    // 4096 bytes are 4,096,000 bytes.
    out = static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
    return {};
  }
};

}  // namespace

template <>
FileSpace& host_instance<FileSpace>() {
  static HostFileSpace instance;
  return instance;
}

}  // namespace velk::platform
