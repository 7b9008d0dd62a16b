#pragma once
// The window application's protection status loop and the realtime status
// record that it and the realtime commands report.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "protection/realtime/realtime.h"
#include "velk/base/json/codec.h"

namespace velk {

struct RealtimeStatus {
  bool running = false;
  std::string state;
  std::string mechanism;
  bool kernel_minifilter = false;
  bool blocks_access = false;
  std::string exec_timing;
  bool pre_exec = false;
  std::vector<std::string> roots;
  std::uint64_t files_scanned = 0;
  std::uint64_t files_skipped = 0;
  std::uint64_t hit_count = 0;
  std::uint64_t dropped_events = 0;
  bool rules_compiled = false;
  std::string coverage_note;
  std::string detail;
  bool operator==(const RealtimeStatus&) const = default;
};

inline constexpr std::string_view kRealtimeMechanism = "user-mode-directory-notifications";
inline constexpr std::string_view kRealtimeExecTiming = "at-launch";
inline constexpr std::string_view kAvCapabilityStatement =
    "VELK has antivirus capability: it detects harmful software, moves it safely into quarantine and helps you "
    "remove it. You can restore items from quarantine, and nothing is permanently deleted without your OK.";
inline constexpr std::string_view kRealtimeBusySuffix = " VELK skipped some files while it was busy.";
inline constexpr std::string_view kRealtimeOff = "Realtime scanning is off.";
inline constexpr std::string_view kRulesUnavailableDetail = "VELK could not check for harmful software.";

inline constexpr std::chrono::milliseconds kProtectionLoopTick{200};
inline constexpr std::uint32_t kStatusTickEvery = 50;
inline constexpr std::uint32_t kEnvCheckEvery = 25;

// The status of a watcher's state and its dropped-event count; the
// watcher's coverage sentence is the detail.
RealtimeStatus av_capability_health(const RealtimeState& watcher, std::uint64_t dropped_events);
RealtimeStatus av_capability_health(const RealtimeWatcherHandle& watcher);
// The disabled status with `detail`.
RealtimeStatus av_capability_text(std::string_view detail);
// The unavailable status with `detail` and the given rulesCompiled flag.
RealtimeStatus av_capability_unavailable(std::string_view detail, bool rules_compiled);

// Whether the user's choice file asks for realtime scanning: true unless it
// reads as {"enabled": false} (or [false]).
bool realtime_choice_enabled();

// Makes sure a running watcher is held (starting one over the default scan
// folders when none runs) and returns its status.
RealtimeStatus av_status_refresh();

// The status of this moment; starts the watcher when the choice says enabled
// and the slot is empty.
RealtimeStatus realtime_status_tick();

// What the loop calls; each can be replaced in tests.
struct ProtectionLoopCallouts {
  std::function<void()> status_tick;
  std::function<std::filesystem::path()> runtime_dir;
  std::function<void(const std::filesystem::path&)> scheduled_sync;
  std::function<void()> env_check;
};
// The real call-outs: realtime_status_tick, resident_runtime_dir,
// definition_sync_scheduled and definition_sync_env_start.
ProtectionLoopCallouts default_protection_loop_callouts();

// The loop's body without its sleeps. Nothing a call-out throws ends it.
class ProtectionStatusLoop {
 public:
  explicit ProtectionStatusLoop(ProtectionLoopCallouts callouts) : c_(std::move(callouts)) {}
  // The first status tick, the runtime folder and the first two sync calls.
  void begin();
  // One tick: advances the counter and runs what is due on it.
  void tick();
  std::uint32_t counter() const { return n_; }
  // Sets the counter that the next tick starts from (tests).
  void set_counter(std::uint32_t n) { n_ = n; }

 private:
  ProtectionLoopCallouts c_;
  std::filesystem::path runtime_dir_;
  std::uint32_t n_ = 0;
};

// The body of the thread "velk-window-session" (started by the resident
// bootstrap): never returns.
[[noreturn]] void protection_status_loop();

}  // namespace velk

template <>
struct velk::json::RecordShape<velk::RealtimeStatus> {
  using S = velk::RealtimeStatus;
  static constexpr std::string_view name = "RealtimeStatus";
  static constexpr auto fields = std::tuple{
      field("running", &S::running),
      field("state", &S::state),
      field("mechanism", &S::mechanism),
      field("kernelMinifilter", &S::kernel_minifilter),
      field("blocksAccess", &S::blocks_access),
      field("execTiming", &S::exec_timing),
      field("preExec", &S::pre_exec),
      field("roots", &S::roots),
      field("filesScanned", &S::files_scanned),
      field("filesSkipped", &S::files_skipped),
      field("hitCount", &S::hit_count),
      field("droppedEvents", &S::dropped_events),
      field("rulesCompiled", &S::rules_compiled),
      field("coverageNote", &S::coverage_note),
      field("detail", &S::detail)};
};
