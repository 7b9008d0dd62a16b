// Commands of the controlled engine test mode and the engine module status.
// Every answer states that destroying files, stopping processes and acting
// on their own are off; a live stall or restore is reported successful only
// after its postcondition has been checked on disk.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dispatch/args.h"
#include "dispatch/command_table.h"
#include "velk/base/json/codec.h"
#include "support/records/security_finding.h"
#include "velk/base/result.h"
#include "vantrel/engine/engine_root.h"
#include "vantrel/engine/vault.h"

namespace velk::commands::vantrel {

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

EngineModuleStatus vantrel_engine_status();
PlatformParityProbe vantrel_platform_parity_probe();
velk::Result<ControlledScanResult> vantrel_controlled_scan(dispatch::Arg<"path", std::string> path);
velk::Result<ControlledWatchStatus> vantrel_controlled_watch_start(dispatch::Arg<"folder", std::string> folder);
velk::Result<ControlledWatchStatus> vantrel_controlled_watch_stop();
velk::Result<ControlledWatchStatus> vantrel_controlled_watch_drain();
velk::Result<ControlledRemediationResult> vantrel_controlled_stall(dispatch::Arg<"path", std::string> path,
                                                                   dispatch::Arg<"dryRun", bool> dry_run);
velk::Result<ControlledRemediationResult> vantrel_controlled_restore(dispatch::Arg<"stallId", std::string> stall_id,
                                                                     dispatch::Arg<"dryRun", bool> dry_run);

}  // namespace velk::commands::vantrel

namespace velk::commands {
void register_vantrel_commands(dispatch::CommandTable& t);
}  // namespace velk::commands

template <>
struct velk::json::RecordShape<velk::commands::vantrel::EngineModuleStatus> {
  using T = velk::commands::vantrel::EngineModuleStatus;
  static constexpr std::string_view name = "EngineModuleStatus";
  static constexpr auto fields = std::tuple{
      field("name", &T::name),
      field("version", &T::version),
      field("role", &T::role),
      field("demoSeeded", &T::demoSeeded),
      field("autostall", &T::autostall),
      field("destroyEnabled", &T::destroyEnabled),
      field("stopPidEnabled", &T::stopPidEnabled),
      field("autonomousRemediation", &T::autonomousRemediation),
      field("stallEnabled", &T::stallEnabled),
      field("restoreEnabled", &T::restoreEnabled)};
};

template <>
struct velk::json::RecordShape<velk::commands::vantrel::PlatformParityProbe> {
  using T = velk::commands::vantrel::PlatformParityProbe;
  static constexpr std::string_view name = "PlatformParityProbe";
  static constexpr auto fields = std::tuple{
      field("hostOs", &T::hostOs),
      field("hostOsProven", &T::hostOsProven),
      field("macosCorePathProven", &T::macosCorePathProven),
      field("windowsCorePathProven", &T::windowsCorePathProven),
      field("privilegeBoundary", &T::privilegeBoundary),
      field("privilegeHelperRequired", &T::privilegeHelperRequired),
      field("postconditionScheme", &T::postconditionScheme),
      field("falseParityClaimed", &T::falseParityClaimed),
      field("destroyEnabled", &T::destroyEnabled),
      field("stopPidEnabled", &T::stopPidEnabled),
      field("autonomousRemediation", &T::autonomousRemediation),
      field("dataRootKind", &T::dataRootKind)};
};

template <>
struct velk::json::RecordShape<velk::commands::vantrel::ControlledScanResult> {
  using T = velk::commands::vantrel::ControlledScanResult;
  static constexpr std::string_view name = "ControlledScanResult";
  static constexpr auto fields = std::tuple{
      field("scannedPath", &T::scannedPath),
      field("scanned", &T::scanned),
      field("demoSeeded", &T::demoSeeded),
      field("autostall", &T::autostall),
      field("destroyEnabled", &T::destroyEnabled),
      field("stopPidEnabled", &T::stopPidEnabled),
      field("findings", &T::findings),
      field("persistedCount", &T::persistedCount)};
};

template <>
struct velk::json::RecordShape<velk::commands::vantrel::ControlledWatchStatus> {
  using T = velk::commands::vantrel::ControlledWatchStatus;
  static constexpr std::string_view name = "ControlledWatchStatus";
  static constexpr auto fields = std::tuple{
      field("running", &T::running),
      nullable_field("folder", &T::folder),
      field("autostall", &T::autostall),
      field("destroyEnabled", &T::destroyEnabled),
      field("stopPidEnabled", &T::stopPidEnabled),
      field("eventCount", &T::eventCount),
      field("findings", &T::findings),
      field("persistedCount", &T::persistedCount)};
};

template <>
struct velk::json::RecordShape<velk::commands::vantrel::ControlledRemediationResult> {
  using T = velk::commands::vantrel::ControlledRemediationResult;
  static constexpr std::string_view name = "ControlledRemediationResult";
  static constexpr auto fields = std::tuple{
      field("dryRun", &T::dryRun),
      field("action", &T::action),
      field("target", &T::target),
      nullable_field("stallId", &T::stallId),
      field("requiredPrivilege", &T::requiredPrivilege),
      field("planned", &T::planned),
      field("executed", &T::executed),
      field("success", &T::success),
      field("status", &T::status),
      field("originalAbsent", &T::originalAbsent),
      field("quarantinePresent", &T::quarantinePresent),
      nullable_field("restoredPath", &T::restoredPath),
      field("expectedPostcondition", &T::expectedPostcondition),
      field("observedPostcondition", &T::observedPostcondition),
      field("rollbackOption", &T::rollbackOption),
      field("risk", &T::risk),
      field("destroyEnabled", &T::destroyEnabled),
      field("stopPidEnabled", &T::stopPidEnabled),
      field("autonomousRemediation", &T::autonomousRemediation),
      field("findings", &T::findings),
      field("persistedCount", &T::persistedCount),
      field("detail", &T::detail)};
};
