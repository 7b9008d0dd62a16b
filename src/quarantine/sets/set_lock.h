// One lock per quarantine set folder in this process: every read-change-
// write of a set's manifest (a restore location, an item purge, a restore)
// runs under the lock of its folder, so two commands on one set never
// interleave their manifest writes.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>

namespace velk::quarantine {

class SetManifestLock {
 public:
  // Waits for the lock of `set_folder` (keyed by the path as given; callers
  // pass the canonical folder that resolve_quarantine_path returns).
  explicit SetManifestLock(const std::filesystem::path& set_folder);
  SetManifestLock(SetManifestLock&&) noexcept = default;
  SetManifestLock& operator=(SetManifestLock&&) noexcept = default;
  SetManifestLock(const SetManifestLock&) = delete;
  SetManifestLock& operator=(const SetManifestLock&) = delete;
  ~SetManifestLock() = default;

 private:
  std::shared_ptr<std::mutex> mutex_;
  std::unique_lock<std::mutex> lock_;
};

// The lock of a set folder, held until the returned object ends.
inline SetManifestLock lock_set_manifest(const std::filesystem::path& set_folder) {
  return SetManifestLock(set_folder);
}

}  // namespace velk::quarantine
