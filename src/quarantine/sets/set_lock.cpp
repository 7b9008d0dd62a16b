/*
 * Keeps one mutex per set folder in a process-wide registry, so locks taken on one folder in
 * different places exclude each other.
 */
#include "quarantine/sets/set_lock.h"

#include <map>
#include <string>

namespace velk::quarantine {

namespace {

std::shared_ptr<std::mutex> folder_mutex(const std::filesystem::path& set_folder) {
  static std::mutex registry_mutex;
  static std::map<std::string, std::shared_ptr<std::mutex>> registry;  // a few sets per run; kept
  std::lock_guard guard(registry_mutex);
  // Normalised as text only: "q/x/../a" and "q/a" share a mutex, links are not resolved.
  auto& slot = registry[set_folder.lexically_normal().string()];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

}  // namespace

SetManifestLock::SetManifestLock(const std::filesystem::path& set_folder)
    : mutex_(folder_mutex(set_folder)), lock_(*mutex_) {}

}  // namespace velk::quarantine
