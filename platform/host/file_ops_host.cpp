#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <limits>
#include <vector>

#include "velk/platform/file_ops.h"

namespace velk::platform {
namespace {

namespace fs = std::filesystem;

std::error_code last_error() { return {errno, std::generic_category()}; }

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

fs::path folder_of(const fs::path& p) {
  fs::path parent = p.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

}  // namespace

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::error_code UniqueFd::close() {
  if (fd_ < 0) return {};
  int rc = ::close(fd_);
  fd_ = -1;
  // EINTR after close: the descriptor is gone on Linux; do not retry.
  if (rc != 0 && errno != EINTR) return last_error();
  return {};
}

OpenedFile create_exclusive(const fs::path& path, unsigned mode) {
  return open_with(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
}

OpenedFile open_for_read(const fs::path& path, ReadWait wait) {
  return open_with(path, O_RDONLY | O_CLOEXEC | (wait == ReadWait::NoWait ? O_NONBLOCK : 0), 0);
}

OpenedFile open_for_overwrite(const fs::path& path) { return open_with(path, O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0); }

OpenedFile open_for_append(const fs::path& path, unsigned create_mode) {
  int flags = O_WRONLY | O_APPEND | O_CLOEXEC;
  if (create_mode != 0) flags |= O_CREAT;
  return open_with(path, flags, create_mode);
}

std::error_code make_private_dir(const fs::path& path) {
  if (path.empty()) return std::make_error_code(std::errc::invalid_argument);
  // Walk from the outermost missing folder inwards.
  std::vector<fs::path> missing;
  fs::path cur = path;
  while (true) {
    struct stat st {};
    if (::stat(cur.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::not_a_directory);
      break;
    }
    if (errno != ENOENT) return last_error();
    missing.push_back(cur);
    fs::path parent = cur.parent_path();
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

std::error_code create_private_dir_exclusive(const fs::path& path) {
  if (path.empty()) return std::make_error_code(std::errc::invalid_argument);
  if (::mkdir(path.c_str(), 0700) != 0) return last_error();
  // The umask can only have taken bits away; make it exactly 0700.
  if (::chmod(path.c_str(), 0700) != 0) return last_error();
  return {};
}

std::error_code sync_file(int fd) {
  if (::fsync(fd) != 0) return last_error();
  return {};
}

std::error_code sync_dir(const fs::path& dir) {
  OpenedFile d = open_with(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (!d.ok()) return d.error;
  if (::fsync(d.fd.get()) != 0 && errno != EINVAL) return last_error();
  return {};
}

std::error_code replace_file(const fs::path& from, const fs::path& to) {
  {
    OpenedFile f = open_with(from, O_RDONLY | O_CLOEXEC | O_NOFOLLOW, 0);
    if (f.ok()) {
      if (auto ec = sync_file(f.fd.get())) return ec;
    }
  }
  if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
  return sync_dir(folder_of(to));
}

std::error_code write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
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
      error.clear();
      return n;
    }
    if (errno == EINTR) continue;
    error = last_error();
    return -1;
  }
}
}  // namespace

std::ptrdiff_t read_some(int fd, std::span<std::uint8_t> out, std::error_code& error) {
  return read_retrying([&] { return ::read(fd, out.data(), out.size()); }, error);
}

std::ptrdiff_t read_at(int fd, std::span<std::uint8_t> out, std::uint64_t offset, std::error_code& error) {
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    error.clear();
    return 0;  // no file reaches that far
  }
  return read_retrying([&] { return ::pread(fd, out.data(), out.size(), static_cast<off_t>(offset)); }, error);
}

void advise_sequential(int fd) {
  if (fd >= 0) (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
}

std::error_code seek_to(int fd, std::uint64_t offset) {
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    return std::make_error_code(std::errc::invalid_argument);
  }
  if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) return last_error();
  return {};
}

namespace {
// `rc` is the answer of the stat call that filled `st`.
std::error_code info_from(int rc, const struct stat& st, FileInfo& out) {
  if (rc != 0) return last_error();
  out.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  out.regular = S_ISREG(st.st_mode);
  out.mode = static_cast<unsigned>(st.st_mode & 07777);
  out.mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  return {};
}
}  // namespace

std::error_code stat_fd(int fd, FileInfo& out) {
  struct stat st {};
  const int rc = ::fstat(fd, &st);
  return info_from(rc, st, out);
}

std::error_code stat_path(const fs::path& path, FileInfo& out) {
  struct stat st {};
  const int rc = ::stat(path.c_str(), &st);
  return info_from(rc, st, out);
}

std::error_code link_file(const fs::path& existing, const fs::path& new_name) {
  if (::link(existing.c_str(), new_name.c_str()) != 0) return last_error();
  return {};
}

std::error_code rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) return last_error();
  return {};
}

std::error_code remove_file(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return last_error();
  return {};
}

}  // namespace velk::platform
