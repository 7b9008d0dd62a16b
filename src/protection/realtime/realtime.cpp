/*
 * Keeps two process-wide slots, each with its own mutex: one for the running watcher, one for the
 * function that starts watchers. Callers reach the watcher through a lock object that holds the
 * mutex as long as it lives. Starting a watcher only returns its handle; putting it into the slot
 * is left to the caller.
 */
#include "protection/realtime/realtime.h"

#include <utility>

#include "protection/realtime/realtime_start.h"
#include "protection/resident/resident_bootstrap.h"
#include "support/paths.h"

namespace velk {
namespace {

struct Slot {
  std::mutex mu;
  std::unique_ptr<RealtimeWatcherHandle> watcher;
};

Slot& slot() {
  static Slot* s = new Slot;  // never destroyed: watchers may outlive static destruction order
  return *s;
}

struct StarterSlot {
  std::mutex mu;
  RealtimeWatcherStarter starter;
};

StarterSlot& starter_slot() {
  static StarterSlot s;
  return s;
}

}  // namespace

RealtimeSlotLock lock_realtime_slot() {
  Slot& s = slot();
  return RealtimeSlotLock(std::unique_lock(s.mu), &s.watcher);
}

std::filesystem::path realtime_protection_choice_path() { return paths::realtime_choice_file(); }

Result<std::unique_ptr<RealtimeWatcherHandle>> realtime_watch_roots(const std::vector<std::filesystem::path>& roots) {
  // Copied under the lock but called after its release, so a slow start blocks nobody and a
  // starter may itself install another without deadlock.
  RealtimeWatcherStarter starter;
  {
    StarterSlot& s = starter_slot();
    std::lock_guard lock(s.mu);
    starter = s.starter;
  }
  if (!starter) return start_realtime_watcher(roots);
  return starter(roots);
}

RealtimeWatcherStarter set_realtime_watcher_starter(RealtimeWatcherStarter starter) {
  StarterSlot& s = starter_slot();
  std::lock_guard lock(s.mu);
  // Swaps under one lock, so no other installation can slip in between and be lost.
  return std::exchange(s.starter, std::move(starter));
}

}  // namespace velk
