/*
 * Takes an exclusive file lock by repeating an attempt that does not wait, with a sleep between
 * tries. Both overloads share one loop; the fixed message becomes a callback that ignores the
 * reason. On success the lock handle moves into the LockFile, which holds it until release or
 * destruction.
 */
#include "support/lock_file.h"

#include <system_error>
#include <thread>

#include "velk/platform/folder_walk.h"

namespace velk {

Result<LockFile> LockFile::acquire(const std::filesystem::path& lock_path, std::string_view failure_message, int tries,
                                   std::chrono::milliseconds delay) {
  const std::string message(failure_message);
  return acquire(lock_path, [&message](std::string_view) { return message; }, tries, delay);
}

Result<LockFile> LockFile::acquire(const std::filesystem::path& lock_path, const FailureText& failure, int tries,
                                   std::chrono::milliseconds delay) {
  if (lock_path.empty()) return err(failure(std::make_error_code(std::errc::invalid_argument).message()));
  const auto parent = lock_path.parent_path();
  if (!parent.empty()) {
    if (const std::error_code ec = platform::create_directories(parent)) return err(failure(ec.message()));
  }
  std::error_code last;
  // A count below 1 still gives one try. The default 40 tries sleep 39 times 25 ms, about 975 ms
  // in all.
  for (int attempt = 0; attempt < (tries < 1 ? 1 : tries); ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(delay);
    platform::FileLockResult r = platform::file_locks().lock_exclusive(lock_path, platform::LockWait::Try);
    if (r.ok()) return LockFile(lock_path, std::move(r.lock));
    // Only a busy lock is worth another try.
    if (!r.busy) return err(failure(r.error ? r.error.message() : std::string("lock failed")));
    last = r.error ? r.error : std::make_error_code(std::errc::resource_unavailable_try_again);
  }
  return err(failure(last.message()));
}

void LockFile::release() { lock_.reset(); }

}  // namespace velk
