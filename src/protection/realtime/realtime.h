#pragma once
// The in-app realtime watcher as the rest of the window application sees it:
// its shared state, the process-wide slot that holds at most one watcher, the
// user's on/off choice file and the start of a watcher over a set of roots.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "protection/realtime/realtime_state.h"
#include "velk/base/result.h"

namespace velk {

// The process-wide slot. Holding a RealtimeSlotLock is holding the slot's
// mutex; only one watcher is ever held.
class RealtimeSlotLock {
 public:
  std::unique_ptr<RealtimeWatcherHandle>& watcher() { return *watcher_; }

 private:
  friend RealtimeSlotLock lock_realtime_slot();
  RealtimeSlotLock(std::unique_lock<std::mutex> lock, std::unique_ptr<RealtimeWatcherHandle>* watcher)
      : lock_(std::move(lock)), watcher_(watcher) {}
  std::unique_lock<std::mutex> lock_;
  std::unique_ptr<RealtimeWatcherHandle>* watcher_;
};
RealtimeSlotLock lock_realtime_slot();

// "realtime-protection.json" beside the resident preferences.
std::filesystem::path realtime_protection_choice_path();

// Starts a watcher over `roots` and answers its handle or the failure text.
using RealtimeWatcherStarter =
    std::function<Result<std::unique_ptr<RealtimeWatcherHandle>>(const std::vector<std::filesystem::path>& roots)>;

// Starts the in-app realtime watcher over `roots` with the installed starter
// (start_realtime_watcher unless a test installed another).
Result<std::unique_ptr<RealtimeWatcherHandle>> realtime_watch_roots(const std::vector<std::filesystem::path>& roots);

// Installs `starter` (an empty one restores the default) and returns the
// previous one.
RealtimeWatcherStarter set_realtime_watcher_starter(RealtimeWatcherStarter starter);

// Installs a starter for its own lifetime (tests).
class ScopedRealtimeWatcherStarter {
 public:
  explicit ScopedRealtimeWatcherStarter(RealtimeWatcherStarter starter)
      : previous_(set_realtime_watcher_starter(std::move(starter))) {}
  ~ScopedRealtimeWatcherStarter() { set_realtime_watcher_starter(std::move(previous_)); }
  ScopedRealtimeWatcherStarter(const ScopedRealtimeWatcherStarter&) = delete;
  ScopedRealtimeWatcherStarter& operator=(const ScopedRealtimeWatcherStarter&) = delete;

 private:
  RealtimeWatcherStarter previous_;
};

}  // namespace velk
