#pragma once
// The resident's host loop: on a 200 ms tick it advances the integrity
// audit, takes each new realtime finding through the auto-respond decision
// (quarantine, counters, notifications, pending hits), writes
// resident-status.json, sweeps the running programs inside the watched
// roots every 25th pass and starts the scheduled scan every 50th.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "scanning/rules/rules.h"

namespace velk {

inline constexpr const char* kResidentHostThread = "velk-resident";
inline constexpr std::uint32_t kHostLoopTickMs = 200;
inline constexpr std::uint32_t kSweepEveryPasses = 25;
inline constexpr std::uint32_t kScheduleEveryPasses = 50;
inline constexpr std::uint8_t kHitAttemptsBeforeGivingUp = 16;

// What the loop reads of the realtime watcher in one pass.
struct ResidentWatcherView {
  // "healthy", "degraded" or "unavailable" while it runs, else its own word.
  std::string state = "unavailable";
  std::uint64_t files_scanned = 0;
  // The watcher's findings queue, newest first.
  std::vector<ThreatHit> findings;
};

// Reads the watcher under its own lock (health and a copy of the findings).
using ResidentWatcherReader = std::function<ResidentWatcherView()>;

class RealtimeWatcherHandle;
struct RealtimeState;
// The view of one watcher state: running with rules and no watch errors is
// "healthy", with watch errors "degraded", without rules "unavailable"; a
// watcher that does not run gives its own state word.
ResidentWatcherView resident_watcher_view(const RealtimeState& state);
// A reader over a started watcher's handle: one snapshot under its lock.
ResidentWatcherReader resident_watcher_reader(std::shared_ptr<RealtimeWatcherHandle> handle);

// Handed over by the run sequence when the thread starts.
struct ResidentHostContext {
  std::filesystem::path runtime_dir;
  std::vector<std::filesystem::path> watch_roots;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  // Empty: no watcher ("unavailable", nothing checked, no findings).
  ResidentWatcherReader watcher;
  std::shared_ptr<std::atomic<std::uint64_t>> quarantines_made = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<std::uint64_t>> quarantines_refused = std::make_shared<std::atomic<std::uint64_t>>(0);
  // True when the resident runs the file-access deny loop itself (never on
  // Windows).
  bool inline_deny_loop = false;
};

// The thread body: passes until the stop flag is set (tested before the
// first pass and after each 200 ms sleep). Returns at once when it is
// already set.
void run_resident_host_loop(ResidentHostContext context);

// A finding's match key: its path as text with "\" as "/" and a leading
// "/private/tmp" as "/tmp".
std::string normalize_hit_path(std::string_view path);
// The file a finding names: the part before the first " > ", trimmed.
std::string outer_hit_path(std::string_view path);

// Queues the finding as a pending hit (detected now) and, when the append
// succeeds, shows the harmful-software notice for its path.
void queue_pending_from_hit(const std::filesystem::path& runtime_dir, const ThreatHit& hit);

struct IntegrityAuditState;

// The loop's state and one pass of it, for the thread body and for tests
// that drive passes one by one. Each loop has state of its own, the
// integrity audit's included.
class ResidentHostLoop {
 public:
  explicit ResidentHostLoop(ResidentHostContext context);
  // One pass without the closing 200 ms sleep.
  void run_pass();
  std::uint32_t passes() const { return passes_; }
  const ResidentHostContext& context() const { return context_; }

 private:
  struct Budget {
    std::uint64_t used_ms = 0;
    std::uint64_t used_bytes = 0;
    std::uint64_t window_start_ms = 0;
  };
  void integrity_step();
  void wait_for_budget();
  void tick_budget();
  void handle_finding(const ThreatHit& hit);
  void sweep_processes();

  ResidentHostContext context_;
  std::set<std::string> handled_keys_;
  std::map<std::string, std::uint8_t> hit_attempts_;
  Budget budget_;
  std::uint32_t passes_ = 0;
  std::shared_ptr<IntegrityAuditState> integrity_;
};

}  // namespace velk
