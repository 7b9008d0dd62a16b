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

#include "velk/base/result.h"

namespace velk {

// A copy of the watcher's state at one moment.
struct RealtimeWatcherSnapshot {
  bool running = false;
  bool rules_compiled = false;
  std::vector<std::string> failures;  // files the watcher could not check
  std::string state_text;             // its own state word, meaningful once it stopped
  std::string detail;
  std::vector<std::filesystem::path> roots;
  std::uint64_t files_scanned = 0;
  std::uint64_t files_skipped = 0;
  std::uint64_t hit_count = 0;
};

// State shared between a watcher's own thread and its readers.
class RealtimeWatcherState {
 public:
  std::atomic<bool> running{false};
  std::atomic<bool> rules_compiled{false};
  std::atomic<std::uint64_t> files_scanned{0};
  std::atomic<std::uint64_t> files_skipped{0};
  std::atomic<std::uint64_t> hit_count{0};

  void set_texts(std::string state_text, std::string detail);
  void set_roots(std::vector<std::filesystem::path> roots);
  void add_failure(std::string path);
  RealtimeWatcherSnapshot snapshot() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> failures_;
  std::string state_text_;
  std::string detail_;
  std::vector<std::filesystem::path> roots_;
};

using DroppedEventCounter = std::atomic<std::uint64_t>;

// The handle of one running (or stopped) watcher. Releasing it ends the
// watcher: the destructor runs the stop function it was made with.
class RealtimeWatcher {
 public:
  RealtimeWatcher(std::shared_ptr<RealtimeWatcherState> state, std::shared_ptr<DroppedEventCounter> dropped,
                  std::function<void()> stop);
  ~RealtimeWatcher();
  RealtimeWatcher(const RealtimeWatcher&) = delete;
  RealtimeWatcher& operator=(const RealtimeWatcher&) = delete;

  const std::shared_ptr<RealtimeWatcherState>& state() const { return state_; }
  std::uint64_t dropped_events() const { return dropped_->load(); }

 private:
  std::shared_ptr<RealtimeWatcherState> state_;
  std::shared_ptr<DroppedEventCounter> dropped_;
  std::function<void()> stop_;
};

// The process-wide slot. Holding a RealtimeSlotLock is holding the slot's
// mutex; only one watcher is ever held.
class RealtimeSlotLock {
 public:
  std::unique_ptr<RealtimeWatcher>& watcher() { return *watcher_; }

 private:
  friend RealtimeSlotLock lock_realtime_slot();
  RealtimeSlotLock(std::unique_lock<std::mutex> lock, std::unique_ptr<RealtimeWatcher>* watcher)
      : lock_(std::move(lock)), watcher_(watcher) {}
  std::unique_lock<std::mutex> lock_;
  std::unique_ptr<RealtimeWatcher>* watcher_;
};
RealtimeSlotLock lock_realtime_slot();

// "realtime-protection.json" beside the resident preferences.
std::filesystem::path realtime_protection_choice_path();

inline constexpr const char* kRealtimeWatcherThreadName = "Realtime watcher";
inline constexpr const char* kRealtimeWatcherUnavailable = "Realtime watcher is not available in this build.";

// Starts a watcher over `roots` and answers its handle or the failure text.
using RealtimeWatcherStarter =
    std::function<Result<std::unique_ptr<RealtimeWatcher>>(const std::vector<std::filesystem::path>& roots)>;

// Starts the in-app realtime watcher over `roots` with the installed starter.
// This build has no file watcher of its own: without an installed starter the
// answer is kRealtimeWatcherUnavailable.
Result<std::unique_ptr<RealtimeWatcher>> realtime_watch_roots(const std::vector<std::filesystem::path>& roots);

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
