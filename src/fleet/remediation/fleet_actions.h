// The fleet's remote actions on this computer: the local policy patch, the
// process kill that is never admitted, and the restore of a ransomware
// freeze snapshot into its own "restored" folder after every listed file
// matched its digest.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "fleet/remediation/remediation_state.h"
#include "velk/base/json/codec.h"
#include "velk/base/result.h"

namespace velk::fleet {

// The policy patch: every key optional (absent or null changes nothing),
// unknown keys ignored.
struct PolicyUpdate {
  std::optional<std::uint64_t> docWriteThreshold;
  std::optional<std::uint64_t> ransomExtThreshold;
  std::optional<std::vector<std::string>> protectedRoots;
  std::optional<std::vector<std::string>> allowlist;
  std::optional<bool> liveFolderEnforcement;
};

struct PolicyApplyResult {
  bool ok = false;
  std::vector<std::string> applied;
  std::string detail;
};

struct FleetKillResult {
  bool ok = false;
  std::uint32_t pid = 0;
  std::string actionKind;
  std::string detail;
};

struct SnapshotRestoreResult {
  bool ok = false;
  std::string backend;
  std::optional<std::string> path;
  std::string detail;
};

// The thresholds (raised to 1 from 0) under the io_velocity lock, then the
// folder guard under its own; each field changed adds its line.
PolicyApplyResult apply_policy_update(FleetRemediationState& state, const PolicyUpdate& update);

// Refused without confirmation or for pid 0; otherwise not admitted. No
// process is opened, suspended or ended.
FleetKillResult fleet_kill_pid(std::uint32_t pid, bool confirmed);

// One line of MANIFEST.sha256: the digest and the path below "data".
struct ManifestEntry {
  std::string digest;
  std::string relative;
  bool operator==(const ManifestEntry&) const = default;
};

// The manifest's entries; empty lines and "#" lines skipped, each line
// trimmed. "bad manifest line" for a line without digest and path, and for
// a path that is absolute, names a drive or a root, or holds an empty, "."
// or ".." component, so that every entry stays below its folder.
Result<std::vector<ManifestEntry>> parse_snapshot_manifest(std::string_view text);

// The newest "snap-" folder of `root` that holds a manifest (by modification
// time in whole seconds; of equal ones, the one listed later).
std::optional<std::filesystem::path> newest_freeze_folder(const std::filesystem::path& root);

// The restore under the snapshot controller lock. The manifest is read once;
// every source is a regular file reached below "data" without a link and
// must match its digest before anything is copied; the copies are made
// through folders opened without following links below "restored", and
// nothing is written outside the snapshot folder.
SnapshotRestoreResult fleet_restore_snapshot(FleetRemediationState& state,
                                             const std::optional<std::string>& snapshot_path, bool confirmed);

}  // namespace velk::fleet

template <>
struct velk::json::RecordShape<velk::fleet::PolicyUpdate> {
  using P = velk::fleet::PolicyUpdate;
  static constexpr std::string_view name = "PolicyUpdate";
  static constexpr auto fields =
      std::tuple{optional_field("docWriteThreshold", &P::docWriteThreshold),
                 optional_field("ransomExtThreshold", &P::ransomExtThreshold),
                 optional_field("protectedRoots", &P::protectedRoots), optional_field("allowlist", &P::allowlist),
                 optional_field("liveFolderEnforcement", &P::liveFolderEnforcement)};
};

template <>
struct velk::json::RecordShape<velk::fleet::PolicyApplyResult> {
  using R = velk::fleet::PolicyApplyResult;
  static constexpr std::string_view name = "PolicyApplyResult";
  static constexpr auto fields =
      std::tuple{field("ok", &R::ok), field("applied", &R::applied), field("detail", &R::detail)};
};

template <>
struct velk::json::RecordShape<velk::fleet::FleetKillResult> {
  using R = velk::fleet::FleetKillResult;
  static constexpr std::string_view name = "FleetKillResult";
  static constexpr auto fields = std::tuple{field("ok", &R::ok), field("pid", &R::pid),
                                            field("actionKind", &R::actionKind), field("detail", &R::detail)};
};

template <>
struct velk::json::RecordShape<velk::fleet::SnapshotRestoreResult> {
  using R = velk::fleet::SnapshotRestoreResult;
  static constexpr std::string_view name = "SnapshotRestoreResult";
  static constexpr auto fields = std::tuple{field("ok", &R::ok), field("backend", &R::backend),
                                            nullable_field("path", &R::path), field("detail", &R::detail)};
};
