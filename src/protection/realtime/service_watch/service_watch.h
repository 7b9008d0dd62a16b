// The service watch: an opt-in, user-mode poll over at most four folders.
// Each tick lists the regular files directly inside the roots (at most 80),
// hands each new or changed one to the engine's service scan and counts the
// verdicts; blocking and undecided verdicts are queued (at most 200) for the
// user interface to drain. The watch itself acts on nothing.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vantrel/engine/records.h"
#include "vantrel/engine/scan_outcome.h"
#include "velk/base/json/codec.h"
#include "velk/base/result.h"

namespace velk::realtime {

inline constexpr std::size_t kServiceWatchMaxRoots = 4;
inline constexpr std::size_t kServiceWatchQueueLimit = 200;
inline constexpr std::size_t kServiceWatchFilesPerTick = 80;
inline constexpr std::uint64_t kServiceWatchDefaultIntervalMs = 2000;
inline constexpr std::uint64_t kServiceWatchMinIntervalMs = 500;
inline constexpr std::uint64_t kServiceWatchMaxIntervalMs = 30000;

// One queued observation: a "block" or an "unknown" verdict.
struct ServiceWatchEvent {
  std::string path;  // display text
  std::string verdict;
  std::string reason;
  float score = 0.0f;
  std::uint64_t observedAtUnix = 0;
  bool operator==(const ServiceWatchEvent&) const = default;
};

// A file's last-write time as it was when the file was last judged, kept as
// the two 32-bit halves of its 64-bit value.
struct FileTimeHalves {
  std::uint32_t low = 0;
  std::uint32_t high = 0;
  bool operator==(const FileTimeHalves&) const = default;
};

struct ServiceWatchState {
  std::vector<std::filesystem::path> roots;
  std::deque<ServiceWatchEvent> events;  // oldest first
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::map<std::filesystem::path, FileTimeHalves> seen;
  std::uint64_t intervalMs = kServiceWatchDefaultIntervalMs;
  std::optional<std::thread> thread;  // the "velk-service-watch" thread, once started
  std::uint64_t ticks = 0;
  std::uint64_t scanned = 0;
  std::uint64_t blocked = 0;
  std::uint64_t unknown = 0;
  std::uint64_t clean = 0;
};

// The process-wide watch: nothing, or the one watch. A holder that leaves by
// an exception leaves it unusable ("poisoned").
using ServiceWatchSlot = engine::EngineLock<std::optional<ServiceWatchState>>;
ServiceWatchSlot& service_watch_state();

// What the status readers see of a watch at one moment.
struct ServiceWatchSnapshot {
  bool running = false;  // the stop flag is clear
  std::vector<std::string> roots;
  std::uint64_t intervalMs = kServiceWatchDefaultIntervalMs;
  std::uint64_t ticks = 0;
  std::uint64_t scanned = 0;
  std::uint64_t blocked = 0;
  std::uint64_t unknown = 0;
  std::uint64_t clean = 0;
};
ServiceWatchSnapshot snapshot_of(const ServiceWatchState& state);
// The watch now, under its lock; nothing when there is none or the lock is
// unusable.
std::optional<ServiceWatchSnapshot> service_watch_snapshot();

// "/tmp"; then TEMP when it is set; then USERPROFILE joined with
// "Downloads" when USERPROFILE is set and that folder exists.
std::vector<std::string> service_watch_default_roots();

// A given interval clamped to 500..30000 ms; 2000 without one.
std::uint64_t service_watch_interval(std::optional<std::uint64_t> interval_ms);

// Starts a watch over `roots` (1 to 4, each checked in order), replacing any
// running one. The answer is the new watch as the status readers see it, or
// nothing when it was stopped again before the answer was made; or the
// refusal text, in which case a running watch keeps running.
velk::Result<std::optional<ServiceWatchSnapshot>> start_service_watch_thread(
    const std::vector<std::string>& roots, std::optional<std::uint64_t> interval_ms);

// Stops and joins the thread and clears the watch (queued events and
// counters with it). Does nothing without a watch.
void stop_service_watch_thread();

// Takes at most min(max, 200) events from the front of the queue; none
// without a watch or with an unusable lock.
std::vector<ServiceWatchEvent> drain_service_watch_events(std::size_t max);

// How a tick judges one file: av_service_scan on the watch thread.
using ServiceWatchJudge = std::function<velk::Result<ScanOutcome>(const std::filesystem::path&)>;

// One tick over a watch, the lock already held: collects at most 80 files
// of the roots, judges each new or changed one and queues its event.
void service_watch_tick(ServiceWatchState& state, const ServiceWatchJudge& judge);

}  // namespace velk::realtime

template <>
struct velk::json::RecordShape<velk::realtime::ServiceWatchEvent> {
  using T = velk::realtime::ServiceWatchEvent;
  static constexpr std::string_view name = "ServiceWatchEvent";
  static constexpr auto fields =
      std::tuple{field("path", &T::path), field("verdict", &T::verdict), field("reason", &T::reason),
                 field("score", &T::score), field("observedAtUnix", &T::observedAtUnix)};
};
