// File locks: LockFileEx over the whole file, on a handle that shares
// reading, writing and deletion, wrapped as a C runtime descriptor as the
// file primitives are. The system drops the lock when the handle is closed
// or the process ends.
#include "win_text.h"

#include <fcntl.h>
#include <io.h>

#include "velk/platform/file_lock.h"

namespace velk::platform {

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The range a lock covers: every byte the file can ever have.
constexpr DWORD kWholeLow = MAXDWORD, kWholeHigh = MAXDWORD;

class WinFileLock final : public HeldFileLock {
 public:
  explicit WinFileLock(int fd) : fd_(fd) {}
  ~WinFileLock() override {
    OVERLAPPED at{};
    (void)::UnlockFileEx(reinterpret_cast<HANDLE>(::_get_osfhandle(fd_)), 0, kWholeLow, kWholeHigh, &at);
    ::_close(fd_);
  }
  int fd() const override { return fd_; }

 private:
  int fd_;
};

class WinFileLocks final : public FileLocks {
 public:
  // FILE_FLAG_OPEN_REPARSE_POINT: a link at `path` is opened itself, and then
  // refused, never followed.
  FileLockResult lock_exclusive(const std::filesystem::path& path, LockWait wait) override {
    FileLockResult out;
    win::Handle h(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h) {
      out.error = win::last_error_code();
      return out;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h.get(), &info)) {
      out.error = win::last_error_code();
      return out;
    }
    constexpr DWORD kNotPlain = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE | FILE_ATTRIBUTE_REPARSE_POINT;
    if ((info.dwFileAttributes & kNotPlain) != 0 || ::GetFileType(h.get()) != FILE_TYPE_DISK) {
      out.error = std::make_error_code(std::errc::invalid_argument);
      return out;
    }
    OVERLAPPED at{};
    const DWORD flags = LOCKFILE_EXCLUSIVE_LOCK | (wait == LockWait::Try ? LOCKFILE_FAIL_IMMEDIATELY : 0);
    if (!::LockFileEx(h.get(), flags, 0, kWholeLow, kWholeHigh, &at)) {
      const DWORD e = ::GetLastError();
      if (e == ERROR_LOCK_VIOLATION) {
        out.busy = true;
      } else {
        out.error = win::to_error_code(e);
      }
      return out;
    }
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h.get()), _O_RDWR | _O_BINARY | _O_NOINHERIT);
    if (fd < 0) {
      OVERLAPPED again{};
      (void)::UnlockFileEx(h.get(), 0, kWholeLow, kWholeHigh, &again);
      out.error = std::make_error_code(std::errc::too_many_files_open);
      return out;
    }
    (void)h.release();  // the descriptor owns it now
    out.lock = std::make_unique<WinFileLock>(fd);
    return out;
  }
};

}  // namespace

template <>
FileLocks& host_instance<FileLocks>() {
  static WinFileLocks instance;
  return instance;
}

}  // namespace velk::platform
