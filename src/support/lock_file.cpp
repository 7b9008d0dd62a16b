/*
 * Uses the existence of a file as a lock between processes. A non-empty path_ means that this
 * object owns the file, so moving clears the source's path and leaves one object to remove it.
 */
#include "support/lock_file.h"

#include <thread>

#include <fmt/format.h>

#include <velk/platform/file_ops.h>
#include <velk/platform/process_identity.h>

namespace velk {

Result<LockFile> LockFile::acquire(const std::filesystem::path& lock_path, std::string_view failure_message, int tries,
                                   std::chrono::milliseconds delay) {
  const std::string message(failure_message);
  if (lock_path.empty()) return err(message);
  std::error_code ec;
  const auto parent = lock_path.parent_path();
  if (!parent.empty()) {
    std::filesystem::create_directories(parent, ec);
    if (ec) return err(message);
  }
  // A count below 1 still gives one attempt. Sleeps fall only between attempts: 40 tries at 25 ms
  // wait about 975 ms in all.
  for (int attempt = 0; attempt < (tries < 1 ? 1 : tries); ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(delay);
    platform::OpenedFile f = platform::create_exclusive(lock_path, 0600);
    if (f.ok()) {
      // The holder's pid, for people looking at a lock left behind.
      (void)platform::write_all(f.fd.get(), fmt::format("{}\n", platform::process_identity().pid()));
      return LockFile(lock_path);
    }
    // Only an existing file is worth waiting for; other errors give up at once.
    if (f.error != std::errc::file_exists) return err(message);
  }
  return err(message);
}

LockFile::LockFile(LockFile&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

LockFile& LockFile::operator=(LockFile&& other) noexcept {
  if (this != &other) {
    // Drops the lock held so far before its path is overwritten, or its file would stay behind.
    release();
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

LockFile::~LockFile() { release(); }

void LockFile::release() {
  if (path_.empty()) return;
  (void)platform::remove_file(path_);
  path_.clear();
}

}  // namespace velk
