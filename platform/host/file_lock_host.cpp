// File locks: flock on a lock file opened read-write, never through a link.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "velk/platform/file_lock.h"
#include "velk/platform/file_ops.h"

namespace velk::platform {

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

class HostFileLock final : public HeldFileLock {
 public:
  explicit HostFileLock(UniqueFd fd) : fd_(std::move(fd)) {}
  // Closing the only descriptor of the open file ends its flock.
  int fd() const override { return fd_.get(); }

 private:
  UniqueFd fd_;
};

class HostFileLocks final : public FileLocks {
 public:
  FileLockResult lock_exclusive(const std::filesystem::path& path, LockWait wait) override {
    FileLockResult out;
    UniqueFd fd;
    do {
      fd.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
    } while (!fd && errno == EINTR);
    if (!fd) {
      out.error = last_error();
      return out;
    }
    // O_NONBLOCK only kept a planted FIFO from stalling the open.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
      out.error = last_error();
      return out;
    }
    if (!S_ISREG(st.st_mode)) {
      out.error = std::make_error_code(std::errc::invalid_argument);
      return out;
    }
    const int op = LOCK_EX | (wait == LockWait::Try ? LOCK_NB : 0);
    int rc;
    do {
      rc = ::flock(fd.get(), op);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      if (errno == EWOULDBLOCK) {
        out.busy = true;
      } else {
        out.error = last_error();
      }
      return out;
    }
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0) (void)::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    out.lock = std::make_unique<HostFileLock>(std::move(fd));
    return out;
  }
};

}  // namespace

template <>
FileLocks& host_instance<FileLocks>() {
  static HostFileLocks instance;
  return instance;
}

}  // namespace velk::platform
