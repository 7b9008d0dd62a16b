// Cross-process lock files: an operating-system lock (velk/platform/file_lock.h)
// on a file that stays in place, tried again while another holder has it.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <velk/platform/file_lock.h>

#include "velk/base/result.h"

namespace velk {

class LockFile {
 public:
  // Locks `lock_path` (creating it 0600 when missing), trying `tries` times
  // `delay` apart while another holder, in this process or another, has it.
  // Giving up, or any other failure to open or lock it, returns
  // err(failure_message) unchanged. A missing parent folder is created.
  // The lock ends with its holder however the holder ends, so a file left
  // behind, whatever it holds, never blocks anyone.
  static Result<LockFile> acquire(const std::filesystem::path& lock_path, std::string_view failure_message,
                                  int tries = 40,
                                  std::chrono::milliseconds delay = std::chrono::milliseconds(25));

  // acquire, with the failure text composed from the system's text of the
  // last failure (of the last try, or of the open, lock or folder creation
  // that ended the attempt).
  using FailureText = std::function<std::string(std::string_view last_error)>;
  static Result<LockFile> acquire(const std::filesystem::path& lock_path, const FailureText& failure, int tries = 40,
                                  std::chrono::milliseconds delay = std::chrono::milliseconds(25));

  LockFile(LockFile&& other) noexcept = default;
  LockFile& operator=(LockFile&& other) noexcept = default;
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  ~LockFile() = default;

  const std::filesystem::path& path() const { return path_; }
  bool held() const { return lock_ != nullptr; }
  // Ends the lock now (also done by the destructor). The file stays: removing
  // it would let a waiter lock a name that a newcomer then creates afresh.
  void release();

 private:
  LockFile(std::filesystem::path p, std::unique_ptr<platform::HeldFileLock> lock)
      : path_(std::move(p)), lock_(std::move(lock)) {}
  std::filesystem::path path_;
  std::unique_ptr<platform::HeldFileLock> lock_;
};

}  // namespace velk
