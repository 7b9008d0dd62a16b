// The controlled engine test mode over the process's controlled engine: the
// scan of one file, the folder watch, the stall and restore of one file, and
// the fixed module status and parity probe. Every answer states that
// destroying files, stopping processes and acting on their own are off; a
// live stall or restore is reported successful only after its postcondition
// has been checked on disk. Failures are the refusal or error text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "support/records/security_finding.h"
#include "vantrel/engine/engine_root.h"
#include "vantrel/engine/vault.h"
#include "velk/base/json/codec.h"
#include "velk/base/result.h"

namespace velk::scanning::controlled {

inline constexpr std::string_view kRequiredPrivilege =
    "none \u2014 local user-space Engine stall/restore; no privileged helper";
inline constexpr std::string_view kStallPostcondition =
    "original path absent and quarantine artefact present after live stall";
inline constexpr std::string_view kRestorePostcondition =
    "restored path present and stall artefact absent after live restore";

struct EngineModuleStatus {
  std::string name = "Vantrel";
  std::string version = "0.1.0";
  std::string role = "endpoint-latch-module";
  bool demoSeeded = false;
  bool autostall = false;
  bool destroyEnabled = false;
  bool stopPidEnabled = false;
  bool autonomousRemediation = false;
  bool stallEnabled = true;
  bool restoreEnabled = true;
};

struct PlatformParityProbe {
  std::string hostOs = "windows";
  bool hostOsProven = true;
  bool macosCorePathProven = false;
  bool windowsCorePathProven = true;
  std::string privilegeBoundary = std::string(kRequiredPrivilege);
  bool privilegeHelperRequired = false;
  std::string postconditionScheme = std::string(kStallPostcondition) + "; " + std::string(kRestorePostcondition);
  bool falseParityClaimed = false;
  bool destroyEnabled = false;
  bool stopPidEnabled = false;
  bool autonomousRemediation = false;
  std::string dataRootKind = "windows_localappdata";
};

struct ControlledScanResult {
  std::string scannedPath;
  std::uint32_t scanned = 1;
  bool demoSeeded = false;
  bool autostall = false;
  bool destroyEnabled = false;
  bool stopPidEnabled = false;
  std::vector<SecurityFinding> findings;
  std::uint32_t persistedCount = 0;
};

struct ControlledWatchStatus {
  bool running = false;
  std::optional<std::string> folder;
  bool autostall = false;
  bool destroyEnabled = false;
  bool stopPidEnabled = false;
  std::uint32_t eventCount = 0;
  std::vector<SecurityFinding> findings;
  std::uint32_t persistedCount = 0;
};

struct ControlledRemediationResult {
  bool dryRun = false;
  std::string action;
  std::string target;
  std::optional<std::string> stallId;
  std::string requiredPrivilege = std::string(kRequiredPrivilege);
  bool planned = false;
  bool executed = false;
  bool success = false;
  std::string status;
  bool originalAbsent = false;
  bool quarantinePresent = false;
  std::optional<std::string> restoredPath;
  std::string expectedPostcondition;
  std::string observedPostcondition;
  std::string rollbackOption;
  std::string risk;
  bool destroyEnabled = false;
  bool stopPidEnabled = false;
  bool autonomousRemediation = false;
  std::vector<SecurityFinding> findings;
  std::uint32_t persistedCount = 0;
  std::string detail;
};

// "original_absent=…; quarantine_present=…; restored_path=…"
std::string postcondition_text(bool original_absent, bool quarantine_present, std::string_view restored_path);

// Restores the vault row `id` of the engine under its lock.
engine::EngineResult<engine::StallRecord> restore_under_engine_lock(engine::EngineLock<engine::EngineState>& engine,
                                                                    const std::string& id);

// Scans one regular file (never moved) and stores its finding.
velk::Result<ControlledScanResult> controlled_scan(std::string_view path);

// Stops any current watch and starts one over the folder (made canonical
// when it can be), with automatic stalling off.
velk::Result<ControlledWatchStatus> controlled_watch_start(std::string_view folder);
velk::Result<ControlledWatchStatus> controlled_watch_stop();
// The newest watch events (at most 50) stored as findings.
velk::Result<ControlledWatchStatus> controlled_watch_drain();

// Stalls one regular file into the engine vault, or plans it on a dry run
// (which does not open the engine); a missing target is an answer.
velk::Result<ControlledRemediationResult> controlled_stall(std::string_view path, bool dry_run);
// Restores the stall `stall_id` (trimmed), or plans it on a dry run; an
// unknown id is an answer.
velk::Result<ControlledRemediationResult> controlled_restore(std::string_view stall_id, bool dry_run);

}  // namespace velk::scanning::controlled

// Field runs that several answers share, each under one name and spliced in
// where the answer's declaration places it.
namespace velk::scanning::controlled::shared_fields {

// The switches every answer states are off.
template <class T>
constexpr auto destroy_and_stop_pid() {
  using velk::json::field;
  return std::tuple{field("destroyEnabled", &T::destroyEnabled), field("stopPidEnabled", &T::stopPidEnabled)};
}

// The same, then that nothing is remediated on its own.
template <class T>
constexpr auto remediation_switches() {
  return std::tuple_cat(destroy_and_stop_pid<T>(),
                        std::tuple{velk::json::field("autonomousRemediation", &T::autonomousRemediation)});
}

// The findings an answer stored, and how many.
template <class T>
constexpr auto stored_findings() {
  using velk::json::field;
  return std::tuple{field("findings", &T::findings), field("persistedCount", &T::persistedCount)};
}

}  // namespace velk::scanning::controlled::shared_fields

template <>
struct velk::json::RecordShape<velk::scanning::controlled::EngineModuleStatus> {
  using T = velk::scanning::controlled::EngineModuleStatus;
  static constexpr std::string_view name = "EngineModuleStatus";
  static constexpr auto fields = std::tuple_cat(
      std::tuple{field("name", &T::name), field("version", &T::version), field("role", &T::role),
                 field("demoSeeded", &T::demoSeeded), field("autostall", &T::autostall)},
      scanning::controlled::shared_fields::remediation_switches<T>(),
      std::tuple{field("stallEnabled", &T::stallEnabled), field("restoreEnabled", &T::restoreEnabled)});
};

template <>
struct velk::json::RecordShape<velk::scanning::controlled::PlatformParityProbe> {
  using T = velk::scanning::controlled::PlatformParityProbe;
  static constexpr std::string_view name = "PlatformParityProbe";
  static constexpr auto fields = std::tuple_cat(
      std::tuple{field("hostOs", &T::hostOs), field("hostOsProven", &T::hostOsProven),
                 field("macosCorePathProven", &T::macosCorePathProven),
                 field("windowsCorePathProven", &T::windowsCorePathProven),
                 field("privilegeBoundary", &T::privilegeBoundary),
                 field("privilegeHelperRequired", &T::privilegeHelperRequired),
                 field("postconditionScheme", &T::postconditionScheme),
                 field("falseParityClaimed", &T::falseParityClaimed)},
      scanning::controlled::shared_fields::remediation_switches<T>(),
      std::tuple{field("dataRootKind", &T::dataRootKind)});
};

template <>
struct velk::json::RecordShape<velk::scanning::controlled::ControlledScanResult> {
  using T = velk::scanning::controlled::ControlledScanResult;
  static constexpr std::string_view name = "ControlledScanResult";
  static constexpr auto fields = std::tuple_cat(
      std::tuple{field("scannedPath", &T::scannedPath), field("scanned", &T::scanned),
                 field("demoSeeded", &T::demoSeeded), field("autostall", &T::autostall)},
      scanning::controlled::shared_fields::destroy_and_stop_pid<T>(),
      scanning::controlled::shared_fields::stored_findings<T>());
};

template <>
struct velk::json::RecordShape<velk::scanning::controlled::ControlledWatchStatus> {
  using T = velk::scanning::controlled::ControlledWatchStatus;
  static constexpr std::string_view name = "ControlledWatchStatus";
  static constexpr auto fields = std::tuple_cat(
      std::tuple{field("running", &T::running), nullable_field("folder", &T::folder),
                 field("autostall", &T::autostall)},
      scanning::controlled::shared_fields::destroy_and_stop_pid<T>(),
      std::tuple{field("eventCount", &T::eventCount)},
      scanning::controlled::shared_fields::stored_findings<T>());
};

template <>
struct velk::json::RecordShape<velk::scanning::controlled::ControlledRemediationResult> {
  using T = velk::scanning::controlled::ControlledRemediationResult;
  static constexpr std::string_view name = "ControlledRemediationResult";
  static constexpr auto fields = std::tuple_cat(
      std::tuple{field("dryRun", &T::dryRun), field("action", &T::action), field("target", &T::target),
                 nullable_field("stallId", &T::stallId), field("requiredPrivilege", &T::requiredPrivilege),
                 field("planned", &T::planned), field("executed", &T::executed), field("success", &T::success),
                 field("status", &T::status), field("originalAbsent", &T::originalAbsent),
                 field("quarantinePresent", &T::quarantinePresent), nullable_field("restoredPath", &T::restoredPath),
                 field("expectedPostcondition", &T::expectedPostcondition),
                 field("observedPostcondition", &T::observedPostcondition),
                 field("rollbackOption", &T::rollbackOption), field("risk", &T::risk)},
      scanning::controlled::shared_fields::remediation_switches<T>(),
      scanning::controlled::shared_fields::stored_findings<T>(), std::tuple{field("detail", &T::detail)});
};
