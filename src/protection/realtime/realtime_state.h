#pragma once
// What a realtime watcher, its launch watcher and the readers of its status
// share: the state record behind one mutex, the handle of a started watcher,
// the outcome of checking one file, and the two small rules both watchers
// apply to a file (the archive check by its extension and the marking of a
// hit).

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "scanning/rules/rules.h"
#include "velk/base/json/codec.h"

namespace velk {

inline constexpr const char* kRealtimeOffNote = "Realtime scanning is off.";
inline constexpr const char* kRealtimeStoppedNote =
    "Realtime scanning is off. Earlier findings stay listed until the next start.";
inline constexpr const char* kDetectedByVelk = " Detected by VELK.";
inline constexpr std::size_t kRealtimeListMax = 100;

// One detection as the realtime watchers report it.
struct RealtimeEvent {
  std::string path;
  std::string rule;
  std::string engine;
  std::string detail;
  std::string source;  // "exec-launch" or "on-access"
  std::optional<std::string> command_line;
  std::optional<std::uint32_t> pid;
  bool operator==(const RealtimeEvent&) const = default;
};

// The record behind a watcher's mutex. Lists are newest first.
struct RealtimeState {
  std::string state = "disabled";
  std::vector<std::string> roots;
  std::vector<std::string> watch_errors;
  std::vector<ThreatHit> findings;
  std::vector<RealtimeEvent> recent_events;
  std::string coverage_note = kRealtimeOffNote;
  std::uint64_t files_scanned = 0;
  std::uint64_t files_skipped = 0;
  std::uint64_t hit_count = 0;
  bool running = false;
  bool rules_compiled = false;
  // The watches of the start are not all made yet (the deferred ones are
  // worked off a few a tick): changes in the folders still to come are not
  // seen.
  bool watches_pending = false;
};

inline constexpr const char* kRealtimeStartingNote = "VELK is still setting up the watched folders";

// The state word of a running watcher: "unavailable" while its rules are not
// compiled, "starting" while watches of the start are still to be made,
// "degraded" with watch errors, else "healthy".
const char* running_state_word(const RealtimeState& state);

// Adds to a counter, stopping at the largest value.
inline void saturating_add(std::uint64_t& counter, std::uint64_t n) {
  counter = counter > UINT64_MAX - n ? UINT64_MAX : counter + n;
}

// The state and the mutex that guards it.
struct SharedRealtimeState {
  mutable std::mutex mu;
  RealtimeState state;
  RealtimeState snapshot() const {
    std::lock_guard g(mu);
    return state;
  }
};

using DroppedEventCounter = std::atomic<std::uint64_t>;
using RealtimeStopFlag = std::atomic<bool>;

// The handle of one started watcher: its stop flag, its state, its count of
// dropped work and its thread. Stopping (or destroying the handle) raises the
// flag and waits for the thread; a second stop does nothing.
class RealtimeWatcherHandle {
 public:
  RealtimeWatcherHandle(std::shared_ptr<SharedRealtimeState> state, std::shared_ptr<RealtimeStopFlag> stop_flag,
                        std::shared_ptr<DroppedEventCounter> dropped, std::thread thread);
  // A handle without a thread of its own: stopping raises the flag and then
  // runs `on_stop` once (stand-in watchers).
  RealtimeWatcherHandle(std::shared_ptr<SharedRealtimeState> state, std::shared_ptr<DroppedEventCounter> dropped,
                        std::function<void()> on_stop);
  ~RealtimeWatcherHandle();
  RealtimeWatcherHandle(const RealtimeWatcherHandle&) = delete;
  RealtimeWatcherHandle& operator=(const RealtimeWatcherHandle&) = delete;

  void stop();

  const std::shared_ptr<SharedRealtimeState>& state() const { return state_; }
  const std::shared_ptr<RealtimeStopFlag>& stop_flag() const { return stop_flag_; }
  std::uint64_t dropped_events() const { return dropped_->load(); }
  RealtimeState snapshot() const { return state_->snapshot(); }
  bool running() const;

 private:
  std::shared_ptr<SharedRealtimeState> state_;
  std::shared_ptr<RealtimeStopFlag> stop_flag_;
  std::shared_ptr<DroppedEventCounter> dropped_;
  std::mutex thread_mu_;
  std::thread thread_;
  std::function<void()> on_stop_;
};

// The stop operation: the same as RealtimeWatcherHandle::stop.
void stop_realtime_watcher(RealtimeWatcherHandle& handle);

// The result of checking one file.
struct RealtimeCheckOutcome {
  enum class Kind { Hits, Clean, Deferred, NotChecked, Skipped };
  Kind kind = Kind::Clean;
  std::vector<ThreatHit> hits;  // Hits
  std::string reason;           // NotChecked, Skipped

  static RealtimeCheckOutcome with_hits(std::vector<ThreatHit> hits) { return {Kind::Hits, std::move(hits), {}}; }
  static RealtimeCheckOutcome clean() { return {Kind::Clean, {}, {}}; }
  static RealtimeCheckOutcome deferred() { return {Kind::Deferred, {}, {}}; }
  static RealtimeCheckOutcome not_checked(std::string reason) { return {Kind::NotChecked, {}, std::move(reason)}; }
  static RealtimeCheckOutcome skipped(std::string reason) { return {Kind::Skipped, {}, std::move(reason)}; }
};

// Appends " Detected by VELK." to the hit's detail unless it holds it.
void mark_realtime_hit(ThreatHit& hit);

// For a file with an archive extension: the members scanned (hits marked
// when the rule engine made them), else the quick archive triage. Nothing
// for any other extension.
std::optional<RealtimeCheckOutcome> archive_check_by_extension(const std::filesystem::path& path);

// A clean content scan's last word: the quick archive triage (an
// "Archive_Unchecked" hit for an archive that cannot be checked), else Clean.
RealtimeCheckOutcome triage_clean_file(const std::filesystem::path& path);

}  // namespace velk

template <>
struct velk::json::RecordShape<velk::RealtimeEvent> {
  using T = velk::RealtimeEvent;
  static constexpr std::string_view name = "RealtimeEvent";
  static constexpr auto fields =
      std::tuple{field("path", &T::path),     field("rule", &T::rule),
                 field("engine", &T::engine), field("detail", &T::detail),
                 field("source", &T::source), optional_field("commandLine", &T::command_line),
                 optional_field("pid", &T::pid)};
};
