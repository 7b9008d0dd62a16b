/*
 * Turns the state of the realtime watcher into status records, starts the watcher when one is
 * wanted, and repeats this at a fixed pace. The watcher lives in a shared slot that is read and
 * changed under its lock. A status tick reads the user's choice, reports a watcher found in the
 * slot, and otherwise either calls av_status_refresh to start one or reports that scanning is off.
 * The loop runs the call-outs once in begin and then counts ticks to decide which are due.
 */
#include "protection/status/protection_status.h"

#include <exception>
#include <thread>

#include "bridge/definition_sync/definition_sync.h"
#include "protection/resident/resident.h"
#include "scanning/rules/rules.h"
#include "scanning/rules/scan_roots.h"
#include "scanning/scan_ext/background/background_queue.h"
#include "support/files.h"

namespace velk {
namespace {

constexpr std::uint64_t kMaxChoiceBytes = 64 * 1024;

// The user's choice as the file states it.
struct RealtimeChoice {
  bool enabled = true;
};

RealtimeStatus base_status() {
  RealtimeStatus s;
  s.mechanism = kRealtimeMechanism;
  s.exec_timing = kRealtimeExecTiming;
  s.coverage_note = kAvCapabilityStatement;
  return s;
}

// Runs one call-out; a failure inside it is that call-out's own business.
template <class F>
void guarded(F&& f) {
  // An empty std::function throws std::bad_function_call, which is caught here too, so a call-out
  // left unset is simply passed over.
  try {
    f();
  } catch (const std::exception&) {
  }
}

}  // namespace
}  // namespace velk

// Must come before the decode_text call below that uses it. Accepting arrays is what lets
// "[false]" be read by position.
template <>
struct velk::json::RecordShape<velk::RealtimeChoice> {
  static constexpr std::string_view name = "RealtimeChoice";
  static constexpr auto fields = std::tuple{field("enabled", &velk::RealtimeChoice::enabled)};
  static constexpr bool accepts_array = true;
};

namespace velk {

RealtimeStatus av_capability_health(const RealtimeState& w, std::uint64_t dropped_events) {
  RealtimeStatus s = base_status();
  s.running = w.running;
  // While the watcher runs, the word is worked out from its current fields; the stored state
  // counts only once it has stopped.
  if (w.running) {
    s.state = running_state_word(w);
  } else {
    s.state = w.state;
  }
  s.roots = w.roots;
  s.files_scanned = w.files_scanned;
  s.files_skipped = w.files_skipped;
  s.hit_count = w.hit_count;
  s.dropped_events = dropped_events;
  s.rules_compiled = w.rules_compiled;
  s.detail = w.coverage_note;
  if (w.running && dropped_events > 0) s.detail += kRealtimeBusySuffix;
  return s;
}

RealtimeStatus av_capability_health(const RealtimeWatcherHandle& watcher) {
  return av_capability_health(watcher.snapshot(), watcher.dropped_events());
}

RealtimeStatus av_capability_text(std::string_view detail) {
  RealtimeStatus s = base_status();
  s.state = "disabled";
  s.detail = detail;
  return s;
}

RealtimeStatus av_capability_unavailable(std::string_view detail, bool rules_compiled) {
  RealtimeStatus s = base_status();
  s.state = "unavailable";
  s.rules_compiled = rules_compiled;
  s.detail = detail;
  return s;
}

bool realtime_choice_enabled() {
  auto text = read_regular_file_bounded(realtime_protection_choice_path(), kMaxChoiceBytes);
  if (!text) return true;
  auto choice = json::decode_text<RealtimeChoice>(*text);
  return !choice || choice->enabled;
}

RealtimeStatus av_status_refresh() {
  if (!rules_status().rules_compiled) return av_capability_unavailable(kRulesUnavailableDetail, false);
  // Held until return, so looking at the old watcher, releasing it and storing a new one form one
  // step for others that take this lock.
  RealtimeSlotLock slot = lock_realtime_slot();
  if (slot.watcher() && slot.watcher()->running()) return av_capability_health(*slot.watcher());
  slot.watcher().reset();  // releasing the old handle ends that watcher
  auto started = realtime_watch_roots(default_scan_roots());
  // The slot is already empty here and stays so, which lets the next tick try again.
  if (!started) return av_capability_unavailable(started.error(), true);
  // Taken before the move below, which leaves the started handle empty.
  RealtimeStatus status = av_capability_health(**started);
  slot.watcher() = std::move(started.value());
  spawn_background_resume();
  return status;
}

RealtimeStatus realtime_status_tick() {
  const bool enabled = realtime_choice_enabled();
  {
    RealtimeSlotLock slot = lock_realtime_slot();
    if (slot.watcher()) return av_capability_health(*slot.watcher());
  }
  if (enabled) return av_status_refresh();
  return av_capability_text(kRealtimeOff);
}

ProtectionLoopCallouts default_protection_loop_callouts() {
  return {[] { (void)realtime_status_tick(); }, [] { return resident_runtime_dir(); },
          [](const std::filesystem::path& dir) { definition_sync_scheduled(dir); },
          [] { definition_sync_env_start(); }};
}

void ProtectionStatusLoop::begin() {
  guarded(c_.status_tick);
  // Comes before the sync call that needs the folder. If it throws, runtime_dir_ stays empty and
  // the sync still runs, with an empty path.
  guarded([&] { runtime_dir_ = c_.runtime_dir(); });
  guarded([&] { c_.scheduled_sync(runtime_dir_); });
  guarded(c_.env_check);
}

void ProtectionStatusLoop::tick() {
  ++n_;  // wraps at 2^32, as a 32-bit counter does
  // At 200 ms a tick, 50 ticks are about 10 seconds and 25 about 5, plus the time the call-outs
  // take.
  if (n_ % kStatusTickEvery == 0) {
    guarded(c_.status_tick);
    guarded([&] { c_.scheduled_sync(runtime_dir_); });
  }
  if (n_ % kEnvCheckEvery == 0) guarded(c_.env_check);
}

void protection_status_loop() {
  ProtectionStatusLoop loop(default_protection_loop_callouts());
  loop.begin();
  for (;;) {
    loop.tick();
    std::this_thread::sleep_for(kProtectionLoopTick);
  }
}

}  // namespace velk
