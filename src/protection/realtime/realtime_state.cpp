/*
 * Implements the handle that stops a watcher, the state word, and the archive and marking rules
 * applied to a checked file. The handle shares its state, flag and counter with the watcher
 * thread, which sees the raised flag and ends.
 */
#include "protection/realtime/realtime_state.h"

#include <utility>

#include "scanning/scan_ext/archive/archive.h"
#include "scanning/scan_ext/archive/archive_kinds.h"
#include "scanning/scan_ext/scan_ext.h"

namespace velk {

// A null pointer is replaced by a fresh object, so the other methods can dereference all three
// without a test.
RealtimeWatcherHandle::RealtimeWatcherHandle(std::shared_ptr<SharedRealtimeState> state,
                                             std::shared_ptr<RealtimeStopFlag> stop_flag,
                                             std::shared_ptr<DroppedEventCounter> dropped, std::thread thread)
    : state_(state ? std::move(state) : std::make_shared<SharedRealtimeState>()),
      stop_flag_(stop_flag ? std::move(stop_flag) : std::make_shared<RealtimeStopFlag>(false)),
      dropped_(dropped ? std::move(dropped) : std::make_shared<DroppedEventCounter>(0)),
      thread_(std::move(thread)) {}

RealtimeWatcherHandle::RealtimeWatcherHandle(std::shared_ptr<SharedRealtimeState> state,
                                             std::shared_ptr<DroppedEventCounter> dropped,
                                             std::function<void()> on_stop)
    : RealtimeWatcherHandle(std::move(state), nullptr, std::move(dropped), std::thread()) {
  on_stop_ = std::move(on_stop);
}

RealtimeWatcherHandle::~RealtimeWatcherHandle() { stop(); }

void RealtimeWatcherHandle::stop() {
  stop_flag_->store(true);
  std::thread thread;
  std::function<void()> on_stop;
  {
    // The thread and the callback are moved out under the lock and used after it, so one caller
    // gets them and a further call finds nothing to join or run. Must not be called on the
    // watcher's own thread, which cannot join itself.
    std::lock_guard g(thread_mu_);
    thread = std::move(thread_);
    on_stop = std::exchange(on_stop_, nullptr);
  }
  if (thread.joinable()) thread.join();
  if (on_stop) on_stop();
}

const char* running_state_word(const RealtimeState& state) {
  // The order ranks the words: with watches pending and errors listed the answer is "starting",
  // and "degraded" shows once the pending ones are done.
  if (!state.rules_compiled) return "unavailable";
  if (state.watches_pending) return "starting";
  return state.watch_errors.empty() ? "healthy" : "degraded";
}

bool RealtimeWatcherHandle::running() const {
  std::lock_guard g(state_->mu);
  return state_->state.running;
}

void stop_realtime_watcher(RealtimeWatcherHandle& handle) { handle.stop(); }

void mark_realtime_hit(ThreatHit& hit) {
  if (hit.detail.find(kDetectedByVelk) == std::string::npos) hit.detail += kDetectedByVelk;
}

RealtimeCheckOutcome triage_clean_file(const std::filesystem::path& path) {
  if (auto hit = scan_ext::triage_archive(path)) return RealtimeCheckOutcome::with_hits({std::move(*hit)});
  return RealtimeCheckOutcome::clean();
}

std::optional<RealtimeCheckOutcome> archive_check_by_extension(const std::filesystem::path& path) {
  if (!scan_ext::is_archive_extension(file_extension_lower(path))) return std::nullopt;
  scan_ext::ArchiveScanResult members = scan_ext::scan_archive_members(path);
  if (!members.hits.empty()) {
    for (ThreatHit& hit : members.hits) {
      if (hit.engine == kYaraEngineLabel) mark_realtime_hit(hit);
    }
    return RealtimeCheckOutcome::with_hits(std::move(members.hits));
  }
  // An archive extension thus yields an outcome in all cases, which keeps check_realtime_file()
  // from going on to the plain content scan.
  return triage_clean_file(path);
}

}  // namespace velk
