// Locks between processes on a file that stays in place: the operating
// system holds the lock on the open file and ends it when the holder closes
// the file or dies, however it dies. Nothing is ever removed, so a lock file
// left behind (by anyone, with any content) never blocks the next holder.
//
// Host implementation: flock(LOCK_EX) on the file opened read-write
// (created 0600 when missing, never through a link at the path itself).
// Windows: LockFileEx over the whole file on a handle that shares reading,
// writing and deletion (the system may take a moment to drop the lock of a
// process that died; callers that retry for a while cover it).
//
// A lock belongs to its open file, not to the process: a second lock on the
// same path in the same process is refused (Try) or waits (Wait) like one
// from another process.
#pragma once

#include <filesystem>
#include <memory>
#include <system_error>

#include "velk/platform/facility.h"

namespace velk::platform {

// A held lock: the open lock file. The lock ends when this object ends.
class HeldFileLock {
 public:
  virtual ~HeldFileLock() = default;
  // The open lock file (a descriptor of file_ops.h, readable and writable),
  // for a holder that keeps something in it.
  virtual int fd() const = 0;
};

// What acquiring does while another holder has the lock.
enum class LockWait {
  Try,   // answers at once with `busy`
  Wait,  // blocks until the lock is free
};

struct FileLockResult {
  std::unique_ptr<HeldFileLock> lock;  // null when not acquired
  bool busy = false;                   // another holder has it (Try only)
  std::error_code error;               // any other failure
  bool ok() const { return lock != nullptr; }
};

class FileLocks {
 public:
  virtual ~FileLocks() = default;
  // Opens `path`, creating it when missing (its folder must exist), and takes
  // the exclusive lock on it. Anything but a regular file at `path` (a
  // folder, a link, a device) is an error.
  virtual FileLockResult lock_exclusive(const std::filesystem::path& path, LockWait wait) = 0;
};

inline FileLocks& file_locks() { return current<FileLocks>(); }

}  // namespace velk::platform
