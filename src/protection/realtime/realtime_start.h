#pragma once
// Starting and stopping realtime watchers, the folders they watch, and the
// user's on/off choice kept in "realtime-protection.json".
//
// A start with a root that is one of the program's own temporary folders
// ("velk-rt-", "velk-resident-", "velk-es-", "velk-fanotify-" in its text)
// runs contained: only those roots, no home expansion, no launch watcher and
// no drive discovery. Any other start runs in the full mode over the given
// roots plus the default roots.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "protection/realtime/realtime_state.h"
#include "protection/realtime/realtime_watcher.h"
#include "velk/base/result.h"

namespace velk {

inline constexpr const char* kRealtimeStartTimedOut = "Realtime watcher did not start within 3s.";
inline constexpr std::chrono::seconds kRealtimeStartWait{3};

// The root text holds one of the program's own temporary-folder markers.
bool is_own_temporary_folder(const std::filesystem::path& root);

// A root the watcher may watch (is_markable_watch_root or
// is_safe_resident_root).
bool is_watchable_root(const std::filesystem::path& root);

// The drive roots to watch beside the system drive that exist as folders,
// in drive order (A:\ to Z:\ but C:\ on Windows; the real mounts other than
// "/" here).
std::vector<std::filesystem::path> extra_drive_roots();

// The default root candidates that pass is_markable_watch_root, in order,
// without repeats.
std::vector<std::filesystem::path> default_realtime_roots();

// The roots and mode a start over `roots` runs with.
struct RealtimeStartPlan {
  std::vector<std::filesystem::path> roots;
  bool full_mode = true;
};
RealtimeStartPlan plan_realtime_start(const std::vector<std::filesystem::path>& roots);

// Starts a watcher over `roots` (the real body, on a new thread) and waits
// up to 3 s for its start report: the handle, or the text that says why
// realtime scanning is not active.
Result<std::unique_ptr<RealtimeWatcherHandle>> start_realtime_watcher(const std::vector<std::filesystem::path>& roots);
// The same with the body's call-outs given (tests).
Result<std::unique_ptr<RealtimeWatcherHandle>> start_realtime_watcher(const std::vector<std::filesystem::path>& roots,
                                                                     RealtimeWatcherCallouts callouts);

// "realtime-protection.json" beside the resident preferences.
std::filesystem::path realtime_protection_choice_file();

// Writes {"enabled": …} two-space indented through the atomic writer, the
// folder created first. The error text on failure.
Status write_realtime_choice(bool enabled);

}  // namespace velk
