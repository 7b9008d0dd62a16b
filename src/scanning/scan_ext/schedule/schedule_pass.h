// The resident's periodic scan pass: the daily sweep of the drives, the
// definition sync, the scheduled threat check, new removable drives and the
// memory of the user's processes. Findings go to the pending hits (or, where
// the user allowed it, to the auto-respond decision).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "scanning/rules/rules.h"
#include "support/service.h"

namespace velk {

inline constexpr const char* kResidentScheduleThread = "velk-resident-schedule";
inline constexpr const char* kSweepStampFile = "malware-scan-schedule.json";
inline constexpr std::uint64_t kSweepIntervalSecs = 86'400;
inline constexpr std::uint64_t kDailyIntervalSecs = 86'400;
inline constexpr std::uint64_t kWeeklyIntervalSecs = 604'800;

// Set while a pass runs (the host loop sets it before starting one).
std::atomic<bool>& resident_schedule_running();

// Sets the running mark (only when it was clear) and starts one pass on the
// thread "velk-resident-schedule"; false when a pass still runs or the thread
// could not be started (the mark is then cleared again).
bool start_resident_schedule_pass(const std::filesystem::path& runtime_dir);

// One pass; every failure inside is absorbed. Clears the running mark at the end.
void resident_schedule_pass(const std::filesystem::path& runtime_dir);

// The stamp's Unix seconds: white space around the number ignored, one
// leading "+" accepted; anything else is nothing.
std::optional<std::uint64_t> parse_sweep_stamp(std::string_view text);

// The drive roots of the daily sweep: C:\ to Z:\ that exist on Windows
// ("C:\" when none does); "/" here.
std::vector<std::filesystem::path> existing_drive_roots();

// The hit's path up to the first " > " (an archive member names its
// archive), trimmed.
std::filesystem::path detection_path(const ThreatHit& hit);

// The steps of the pass that belong to other parts of the system.
class ScheduleSteps {
 public:
  virtual ~ScheduleSteps() = default;
  virtual std::vector<std::filesystem::path> drive_roots() = 0;  // existing_drive_roots
  virtual void definition_sync(const std::filesystem::path& runtime_dir) = 0;
  virtual ThreatScanReport threat_check() = 0;  // threat_check_run
};
template <>
ScheduleSteps& default_service<ScheduleSteps>();

}  // namespace velk
