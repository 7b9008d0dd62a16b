#pragma once
// The snapshot trap command: a point-in-time frozen copy of the watched
// document root inside the bridge folder, with a manifest of digests, or the
// statement that the volume-shadow backend is not available; either way
// optionally recorded as a security finding.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "velk/base/json/codec.h"
#include "velk/base/result.h"

namespace velk::bridge {

inline constexpr std::string_view kSnapshotForceVariable = "VELK_SNAPSHOT_TRAP_FORCE_FREEZE";
inline constexpr std::string_view kSnapshotFreezeFolder = "snapshot-freeze";
inline constexpr std::string_view kSnapshotWatchedRoot = "sample-root";
inline constexpr std::string_view kSnapshotManifest = "MANIFEST.sha256";
inline constexpr std::string_view kSnapshotIdPrefix = "snap-";

struct SnapshotTrapResult {
  bool ok = false;
  std::string backend;
  std::string detail;
  std::uint32_t persisted = 0;
  std::vector<std::string> findingIds;
};

// Errors: only those of recording the finding (poisoned lock, state
// creation, findings store, evidence log). A failed freeze is ok false.
Result<SnapshotTrapResult> trigger_snapshot_trap(bool persist_finding);

}  // namespace velk::bridge

template <>
struct velk::json::RecordShape<velk::bridge::SnapshotTrapResult> {
  using T = velk::bridge::SnapshotTrapResult;
  static constexpr std::string_view name = "SnapshotTrapResult";
  static constexpr auto fields = std::tuple{field("ok", &T::ok), field("backend", &T::backend),
                                            field("detail", &T::detail), field("persisted", &T::persisted),
                                            field("findingIds", &T::findingIds)};
};
