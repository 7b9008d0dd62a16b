// Cross-process lock files: created exclusively, retried, removed on release.
#pragma once

#include <chrono>
#include <filesystem>
#include <string_view>

#include "velk/base/result.h"

namespace velk {

class LockFile {
 public:
  // Creates `lock_path` exclusively (0600, holding the owner's pid), trying
  // `tries` times `delay` apart while another holder has it. Giving up, or
  // any other failure to create it, returns err(failure_message) unchanged.
  // A missing parent folder is created.
  static Result<LockFile> acquire(const std::filesystem::path& lock_path, std::string_view failure_message,
                                  int tries = 40,
                                  std::chrono::milliseconds delay = std::chrono::milliseconds(25));

  LockFile(LockFile&& other) noexcept;
  LockFile& operator=(LockFile&& other) noexcept;
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  ~LockFile();

  const std::filesystem::path& path() const { return path_; }
  bool held() const { return !path_.empty(); }
  // Removes the lock file now (also done by the destructor).
  void release();

 private:
  explicit LockFile(std::filesystem::path p) : path_(std::move(p)) {}
  std::filesystem::path path_;
};

}  // namespace velk
