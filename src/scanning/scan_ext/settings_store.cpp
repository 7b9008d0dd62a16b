/*
 * Saves the scan settings and runs edits as load, change and save under one lock file. Both edit
 * functions hold the lock until they return, so processes that use them cannot lose each other's
 * changes; a bare save takes no lock.
 */
#include "scanning/scan_ext/settings_store.h"

#include <system_error>

#include "support/files.h"
#include "support/lock_file.h"
#include "velk/platform/folder_walk.h"

namespace velk {
namespace fs = std::filesystem;

Status malware_scan_settings_save(const ScanExtSettings& settings) {
  const fs::path target = scan_ext_settings_path();
  // A bare file name has no parent folder to create.
  if (!target.parent_path().empty()) {
    if (auto ec = platform::create_directories(target.parent_path())) return err(target.parent_path().string() + ": " + ec.message());
  }
  return atomic_write_private(target, scan_ext_settings_json(settings));
}

fs::path scan_ext_settings_lock_path() {
  fs::path p = scan_ext_settings_path();
  p += ".lock";
  return p;
}

Result<ScanExtSettings> scan_ext_settings_change(const std::function<Status(ScanExtSettings&)>& change) {
  auto lock = LockFile::acquire(scan_ext_settings_lock_path(), kScanExtSettingsBusy);
  if (!lock) return err(lock.error());
  // Loaded only once the lock is held. A copy read earlier could lack another process's change,
  // and the save would then drop it.
  ScanExtSettings settings = scan_ext_settings_load();
  if (Status st = change(settings); !st) return err(st.error());
  if (Status st = malware_scan_settings_save(settings); !st) return err(st.error());
  return settings;
}

Result<bool> scan_ext_settings_change_if(const std::function<bool(ScanExtSettings&)>& change) {
  auto lock = LockFile::acquire(scan_ext_settings_lock_path(), kScanExtSettingsBusy);
  if (!lock) return err(lock.error());
  ScanExtSettings settings = scan_ext_settings_load();
  if (!change(settings)) return false;
  if (Status st = malware_scan_settings_save(settings); !st) return err(st.error());
  return true;
}

}  // namespace velk
