#pragma once
// Path scans with finding persistence: a blocked file becomes a security
// finding in the findings store and a "persist_finding" evidence line.

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "velk/base/json/codec.h"
#include "velk/base/result.h"

namespace velk::bridge {

inline constexpr std::size_t kBatchPathLimit = 32;
inline constexpr std::string_view kPersistIdPrefix = "sc-persist-";
inline constexpr std::string_view kServiceCoreFamily = "vantrel-service-core";
inline constexpr std::string_view kServiceCoreEngine = "ServiceCore";

struct PersistedScanResult {
  std::string scanned;
  std::string verdict;
  std::uint32_t persisted = 0;
  std::vector<std::string> findingIds;
};

struct BatchScanResult {
  std::uint32_t scanned = 0;
  std::uint32_t blocks = 0;
  std::uint32_t unknowns = 0;
  std::uint32_t allows = 0;
  std::uint32_t persisted = 0;
  std::vector<std::string> findingIds;
  // Set when a path gave no allow or block verdict, or paths past the
  // batch limit were left out.
  bool incomplete = false;
};

struct BridgeState;

// A finding id no other finding of this process has: `prefix` + Unix
// milliseconds + "-" + 8 random lower-case hexadecimal digits (for example
// "sc-persist-1718000000000-0f3a9c2e"). Several ids handed out within one
// millisecond still differ. The caller holds the bridge lock.
std::string unique_finding_id(BridgeState& s, std::string_view prefix);

// "critical" from 0.85, "high" from 0.6, else "medium" (also for NaN).
std::string severity_for_score(float score);

// Scans `path` and, for a block, stores its finding and the evidence line.
// Takes the bridge lock itself.
Result<PersistedScanResult> persist_finding(const std::string& path);

// The first 32 paths, each through persist_finding (persist) or the bridge
// scan without quarantine. The first failure ends the batch with its text.
Result<BatchScanResult> scan_paths_batch(const std::vector<std::string>& paths, bool persist);

}  // namespace velk::bridge

template <>
struct velk::json::RecordShape<velk::bridge::PersistedScanResult> {
  using T = velk::bridge::PersistedScanResult;
  static constexpr std::string_view name = "PersistedScanResult";
  static constexpr auto fields = std::tuple{field("scanned", &T::scanned), field("verdict", &T::verdict),
                                            field("persisted", &T::persisted), field("findingIds", &T::findingIds)};
};

template <>
struct velk::json::RecordShape<velk::bridge::BatchScanResult> {
  using T = velk::bridge::BatchScanResult;
  static constexpr std::string_view name = "BatchScanResult";
  static constexpr auto fields =
      std::tuple{field("scanned", &T::scanned),     field("blocks", &T::blocks),
                 field("unknowns", &T::unknowns),   field("allows", &T::allows),
                 field("persisted", &T::persisted), field("findingIds", &T::findingIds),
                 field("incomplete", &T::incomplete)};
};
