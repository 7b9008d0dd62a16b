// The writer of "scan-ext-settings.json" and its read-change-write under one
// cross-process lock. Two processes change the file (the resident's scan pass
// stamps lastScanUnix, the window application stores the user's choices);
// every change goes through scan_ext_settings_change so that neither loses
// the other's update.
#pragma once

#include <filesystem>
#include <functional>

#include "scanning/scan_ext/scan_ext.h"
#include "velk/base/result.h"

namespace velk {

// Writes the settings as two-space-indented JSON (scan_ext_settings_json)
// through the atomic writer: the folder and its missing parents are created,
// the text goes to a temporary sibling that is renamed over the file. A
// failure returns its text and leaves the old file in place.
Status malware_scan_settings_save(const ScanExtSettings& settings);

// "scan-ext-settings.json.lock" beside the settings file.
std::filesystem::path scan_ext_settings_lock_path();

// Text of a lock that stays taken through every try.
inline constexpr const char* kScanExtSettingsBusy = "scan-extension settings are busy; try again";

// Holding the settings lock: loads the stored settings (scan_ext_settings_load,
// defaults when missing or malformed), lets `change` edit them and saves the
// result with malware_scan_settings_save. When `change` fails, its error is
// returned unchanged and nothing is written. Answers the settings as saved.
Result<ScanExtSettings> scan_ext_settings_change(const std::function<Status(ScanExtSettings&)>& change);

// The same lock and load; the settings are saved only when `change` answers
// true. Answers whether they were saved, or the lock's or the save's failure.
Result<bool> scan_ext_settings_change_if(const std::function<bool(ScanExtSettings&)>& change);

}  // namespace velk
