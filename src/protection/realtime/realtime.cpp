#include "protection/realtime/realtime.h"

#include <utility>

#include "protection/resident/resident_bootstrap.h"
#include "support/paths.h"

namespace velk {
namespace {

struct Slot {
  std::mutex mu;
  std::unique_ptr<RealtimeWatcher> watcher;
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

void RealtimeWatcherState::set_texts(std::string state_text, std::string detail) {
  std::lock_guard lock(mu_);
  state_text_ = std::move(state_text);
  detail_ = std::move(detail);
}

void RealtimeWatcherState::set_roots(std::vector<std::filesystem::path> roots) {
  std::lock_guard lock(mu_);
  roots_ = std::move(roots);
}

void RealtimeWatcherState::add_failure(std::string path) {
  std::lock_guard lock(mu_);
  failures_.push_back(std::move(path));
}

RealtimeWatcherSnapshot RealtimeWatcherState::snapshot() const {
  RealtimeWatcherSnapshot s;
  s.running = running.load();
  s.rules_compiled = rules_compiled.load();
  s.files_scanned = files_scanned.load();
  s.files_skipped = files_skipped.load();
  s.hit_count = hit_count.load();
  std::lock_guard lock(mu_);
  s.failures = failures_;
  s.state_text = state_text_;
  s.detail = detail_;
  s.roots = roots_;
  return s;
}

RealtimeWatcher::RealtimeWatcher(std::shared_ptr<RealtimeWatcherState> state,
                                 std::shared_ptr<DroppedEventCounter> dropped, std::function<void()> stop)
    : state_(state ? std::move(state) : std::make_shared<RealtimeWatcherState>()),
      dropped_(dropped ? std::move(dropped) : std::make_shared<DroppedEventCounter>(0)),
      stop_(std::move(stop)) {}

RealtimeWatcher::~RealtimeWatcher() {
  if (stop_) stop_();
}

RealtimeSlotLock lock_realtime_slot() {
  Slot& s = slot();
  return RealtimeSlotLock(std::unique_lock(s.mu), &s.watcher);
}

std::filesystem::path realtime_protection_choice_path() { return paths::realtime_choice_file(); }

Result<std::unique_ptr<RealtimeWatcher>> realtime_watch_roots(const std::vector<std::filesystem::path>& roots) {
  RealtimeWatcherStarter starter;
  {
    StarterSlot& s = starter_slot();
    std::lock_guard lock(s.mu);
    starter = s.starter;
  }
  if (!starter) return err(kRealtimeWatcherUnavailable);
  return starter(roots);
}

RealtimeWatcherStarter set_realtime_watcher_starter(RealtimeWatcherStarter starter) {
  StarterSlot& s = starter_slot();
  std::lock_guard lock(s.mu);
  return std::exchange(s.starter, std::move(starter));
}

}  // namespace velk
