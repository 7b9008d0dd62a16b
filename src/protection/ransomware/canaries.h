// Bait documents (canaries) in the user's folders and the watch over three of
// those folders: every change feeds the I/O-velocity window, a firing window
// contains files with ransomware-style extensions (when the user allows
// automatic quarantine), and a changed canary or a firing window is queued
// as a pending resident hit with the detection notice.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "protection/ransomware/io_velocity.h"
#include "velk/base/result.h"
#include "velk/platform/file_watch.h"

namespace velk::ransomware {

inline constexpr const char* kCanaryThread = "velk-behavior";
inline constexpr const char* kCanaryDisableVariable = "VELK_CANARY_DISABLE";
inline constexpr std::array<std::string_view, 4> kCanaryFolders = {"Desktop", "Documents", "Downloads", "Pictures"};
inline constexpr std::array<std::string_view, 3> kWatchedCanaryFolders = {"Desktop", "Documents", "Downloads"};
inline constexpr std::array<std::string_view, 4> kCanaryNames = {"!000_velk_canary.xlsx", "!000_velk_canary.docx",
                                                                 "!000_velk_canary.pdf", "!000_velk_canary.jpg"};
inline constexpr std::string_view kCanaryTrippedRule = "RansomwareCanaryTripped";
inline constexpr std::string_view kMassEncryptionRule = "RansomwareMassEncryptionAttempt";
inline constexpr std::string_view kRansomwareFamily = "ransomware";
inline constexpr std::string_view kContainLabel = "behaviour:ransomware-extension";

struct Canary {
  std::filesystem::path path;
  std::string token;
  std::string folder;
};
// Keyed by the canary's path in lexically normal form.
using CanaryTable = std::map<std::filesystem::path, Canary>;

// USERPROFILE, else HOME, else ".".
std::filesystem::path canary_base_folder();

// 64 lower-case hexadecimal characters: SHA-256 over the domain label, the
// path as UTF-8, the time (128-bit little-endian nanoseconds since 1970, 0
// before) and the process id (32-bit little-endian).
std::string canary_token(const std::filesystem::path& path, std::chrono::system_clock::time_point now,
                         std::uint32_t pid);
std::string canary_content(std::string_view folder, std::string_view name, std::string_view token);

// Creates the four folders under `base` and writes the sixteen canaries with
// fresh tokens. A canary whose place holds a link (or anything but a regular
// file) is left alone and not planted; the first folder or file that cannot
// be written stops planting. Links are never followed.
CanaryTable plant_canaries(const std::filesystem::path& base);

// 0 document, 1 ransomware extension, 2 other.
ExtensionClass classify_extension(const std::filesystem::path& path);

// The process-wide velocity state behind its own lock.
struct VelocityState {
  std::mutex mutex;
  IoVelocityTracker tracker;
};
VelocityState& velocity_state();

// The change handler: feeds creations, modifications and removals into the
// velocity window of id 0, contains a ransomware-extension file when the
// window fires (outside Windows system locations, with automatic quarantine
// on), and reports a changed canary or a firing window to the pending hits
// of the resident runtime folder. Errors and other kinds are ignored.
void on_canary_folder_event(const CanaryTable& canaries, const platform::FileWatchItem& item);

// The thread body: plants the canaries under canary_base_folder(), watches
// Desktop, Documents and Downloads (not recursively) and polls `stop` every
// 500 ms. Ends at once when the watcher cannot be created.
void run_ransomware_canaries(const std::atomic<bool>& stop);

// The network kill-switch is never available here: the failure text says so.
Status network_killswitch_statement(bool privileged, std::uint32_t pid);

}  // namespace velk::ransomware
