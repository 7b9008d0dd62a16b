#pragma once
// resident-status.json: how the resident publishes its state to the window
// application.

#include <cstdint>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "dravik/status.h"
#include "velk/base/json/codec.h"
#include "velk/base/result.h"

namespace velk {

inline constexpr const char* kResidentStatusFileName = "resident-status.json";

// The disclosure shown beside the status (461 bytes).
inline constexpr std::string_view kResidentStatement =
    "VELK has antivirus capability: it detects harmful software, moves it safely into quarantine and helps you "
    "remove it. You can restore anything from quarantine, and nothing is permanently deleted without your OK. "
    "This continues after the VELK window closes. Automatic quarantine is on: threats are moved into secure "
    "quarantine and listed in Harmful software scan. Turn real-time protection, automatic quarantine, and start "
    "at sign-in off in Harmful software scan.";

// The closing sentence of the statement where no change the watcher sees can
// be tied to the process that made it.
inline constexpr std::string_view kRollbackProtectedWritesOnly =
    "Ransomware rollback covers protected writes only: VELK cannot tell here which program created or renamed a "
    "file, so such files are not set aside.";

// The mosk engine's health as the resident reports it.
struct MoskHealth {
  std::string engine;
  std::string health;
  bool ransomware_protection = false;
  std::string last_anomaly;
  bool operator==(const MoskHealth&) const = default;
};

struct ResidentStatus {
  bool running = false;
  std::uint32_t pid = 0;
  std::vector<std::string> roots;
  std::uint64_t files_scanned = 0;
  std::uint64_t hit_count = 0;
  std::uint64_t quarantined = 0;
  std::uint64_t quarantine_refused = 0;
  bool kernel_minifilter = false;
  bool blocks_access = false;
  bool live_deny = false;
  std::string state;
  std::string statement;
  MoskHealth mosk;
  dravik::DravikStatus dravik;
  bool operator==(const ResidentStatus&) const = default;
};

// Stands for a missing resident: not running, pid 0, "stopped", the
// statement, everything else empty, zero or false.
ResidentStatus default_resident_status();

// The record in resident-status.json in `runtime_dir`, or the default record
// when the file is missing, unreadable or malformed. A record that claims a
// running resident whose process is not a live resident of this product
// (see is_live_resident) reads as not running, state "stopped", its other
// fields as written. Never fails.
ResidentStatus read_resident_status(const std::filesystem::path& runtime_dir);

// The record exactly as the file holds it (the default record when it
// cannot be read), without the liveness check.
ResidentStatus read_resident_status_as_written(const std::filesystem::path& runtime_dir);

// Writes the record as compact JSON through a temporary sibling and a rename
// over resident-status.json, so that readers see the old file or the new one,
// whole. The runtime folder must exist. The error text says what failed.
Status write_resident_status(const std::filesystem::path& runtime_dir, const ResidentStatus& status);

// Rewrites hitCount and quarantined. Starts from the file as written when it
// is a regular file, else from the default record marked running with this
// process's id and state "starting" (only the host loop says "healthy").
// Errors are dropped.
void sync_status_counts(const std::filesystem::path& runtime_dir, std::uint64_t hit_count,
                        std::uint64_t quarantined);

// Whether `pid` is a running resident of this product: the process is alive,
// its image is one of the product's programs, and it was started as the
// resident ("resident" or "--resident" among its arguments, or velk-daemon
// with "run" or no argument). Unreadable arguments prove nothing: false.
bool is_live_resident(std::uint32_t pid);

}  // namespace velk

template <>
struct velk::json::RecordShape<velk::MoskHealth> {
  using R = velk::MoskHealth;
  static constexpr std::string_view name = "MoskHealth";
  static constexpr auto fields =
      std::tuple{default_field("engine", &R::engine), default_field("health", &R::health),
                 default_field("ransomwareProtection", &R::ransomware_protection),
                 default_field("lastAnomaly", &R::last_anomaly)};
};

template <>
struct velk::json::RecordShape<velk::ResidentStatus> {
  using R = velk::ResidentStatus;
  static constexpr std::string_view name = "ResidentStatus";
  static constexpr bool accepts_array = true;
  static constexpr auto fields = std::tuple{
      field("running", &R::running),
      field("pid", &R::pid),
      field("roots", &R::roots),
      field("filesScanned", &R::files_scanned),
      field("hitCount", &R::hit_count),
      field("quarantined", &R::quarantined),
      field("quarantineRefused", &R::quarantine_refused),
      field("kernelMinifilter", &R::kernel_minifilter),
      field("blocksAccess", &R::blocks_access),
      field("liveDeny", &R::live_deny),
      field("state", &R::state),
      field("statement", &R::statement),
      null_default_field("mosk", &R::mosk),
      null_default_field("dravik", &R::dravik)};
};
