// The field-care visit ("Full System Scan"): nine steps in a fixed order,
// each announced and closed as a progress row, the findings they raise, the
// VELK Index built only from what could be measured, and the records the
// visit leaves (value-ledger lines and one health-trend sample).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "care/performance/performance.h"
#include "maintenance/field_care/cache_purge.h"
#include "maintenance/field_care/step_row.h"
#include "maintenance/session_metrics/session_metrics.h"
#include "posture/persistence/persistence_item.h"
#include "posture/security_posture/posture_report.h"
#include "scanning/rules/rules.h"
#include "velk/base/json/codec.h"
#include "velk/base/result.h"

namespace velk::maintenance {

struct FieldCareFinding {
  std::string severity;
  std::string title;
  std::string detail;
  std::optional<std::string> action;
  bool operator==(const FieldCareFinding&) const = default;
};

struct IndexFactor {
  std::string key;
  std::string label;
  std::uint32_t weight = 0;
  bool available = false;
  std::optional<std::uint32_t> score;  // none when not available
  std::string detail;
  bool operator==(const IndexFactor&) const = default;
};

struct OstelIndex {
  std::uint32_t score = 0;
  std::string verdict;
  std::uint32_t usedWeight = 0;
  std::uint32_t maxWeight = 100;
  std::vector<IndexFactor> inputs;
  std::string howCalculated;
  bool operator==(const OstelIndex&) const = default;
};

struct FieldCareResult {
  bool ok = false;
  std::string summary;
  std::vector<StepRow> steps;
  SessionMetrics before;
  SessionMetrics after;
  double freedDiskGb = 0;
  SpaceLensReport spaceLens;
  std::uint32_t postureScore = 0;
  std::string postureVerdict;
  std::uint32_t persistenceRiskCount = 0;
  std::uint32_t threatHitCount = 0;
  std::string threatSummary;
  std::uint32_t gatekeeperBypassHits = 0;
  std::vector<FieldCareFinding> findings;
  std::uint32_t healthScore = 0;
  std::string healthVerdict;
  OstelIndex ostelIndex;
  std::uint64_t durationMs = 0;
  std::string scannedAt;
};

// What the visit asks of the rest of the system, one function per step that
// measures; live_field_care_services() gives the real ones.
struct FieldCareServices {
  std::function<SessionMetrics()> metrics;  // a sample with the full process count
  std::function<SpaceLensReport()> space_lens;
  std::function<posture::PostureReport()> posture;
  std::function<std::vector<posture::PersistenceItem>()> persistence;
  std::function<ThreatScanReport()> threat;
  std::function<std::vector<PurgeTarget>()> cache_targets;
};
FieldCareServices live_field_care_services();

// Sends one progress event (name, compact JSON payload); its failure is
// ignored by the visit.
using FieldCareEmit = std::function<Status(std::string_view event, std::string_view payload)>;

inline constexpr std::string_view kFieldCareProgressEvent = "field-care-progress";

// The visit. Blocks until the last step has ended; every row is emitted as
// "field-care-progress" and kept in the result's steps.
FieldCareResult field_care_session(const FieldCareEmit& emit, bool purge_allowed,
                                   const FieldCareServices& services = live_field_care_services());

// The answer when the visit's worker ended abnormally: no steps, `sample` as
// both readings, every count 0 and the index not computed.
FieldCareResult field_care_failure_result(std::string_view failure, SessionMetrics sample);

// The index over the after-sample and what the steps measured; a factor that
// was not measured is left out of the denominator.
struct IndexInputs {
  SessionMetrics after;
  std::optional<std::uint32_t> postureScore;     // none: posture not measured
  std::uint32_t threatHits = 0;
  std::optional<std::uint32_t> persistenceRisky;  // none: the audit could not enumerate
};
OstelIndex compute_ostel_index(const IndexInputs& in);

}  // namespace velk::maintenance

template <>
struct velk::json::RecordShape<velk::maintenance::FieldCareFinding> {
  using T = velk::maintenance::FieldCareFinding;
  static constexpr std::string_view name = "FieldCareFinding";
  static constexpr auto fields = std::tuple{field("severity", &T::severity), field("title", &T::title),
                                            field("detail", &T::detail), nullable_field("action", &T::action)};
};

template <>
struct velk::json::RecordShape<velk::maintenance::IndexFactor> {
  using T = velk::maintenance::IndexFactor;
  static constexpr std::string_view name = "IndexFactor";
  static constexpr auto fields =
      std::tuple{field("key", &T::key),         field("label", &T::label), field("weight", &T::weight),
                 field("available", &T::available), nullable_field("score", &T::score), field("detail", &T::detail)};
};

template <>
struct velk::json::RecordShape<velk::maintenance::OstelIndex> {
  using T = velk::maintenance::OstelIndex;
  static constexpr std::string_view name = "OstelIndex";
  static constexpr auto fields =
      std::tuple{field("score", &T::score),         field("verdict", &T::verdict),
                 field("usedWeight", &T::usedWeight), field("maxWeight", &T::maxWeight),
                 field("inputs", &T::inputs),       field("howCalculated", &T::howCalculated)};
};

template <>
struct velk::json::RecordShape<velk::maintenance::FieldCareResult> {
  using T = velk::maintenance::FieldCareResult;
  static constexpr std::string_view name = "FieldCareResult";
  static constexpr auto fields = std::tuple{field("ok", &T::ok),
                                            field("summary", &T::summary),
                                            field("steps", &T::steps),
                                            field("before", &T::before),
                                            field("after", &T::after),
                                            field("freedDiskGb", &T::freedDiskGb),
                                            field("spaceLens", &T::spaceLens),
                                            field("postureScore", &T::postureScore),
                                            field("postureVerdict", &T::postureVerdict),
                                            field("persistenceRiskCount", &T::persistenceRiskCount),
                                            field("threatHitCount", &T::threatHitCount),
                                            field("threatSummary", &T::threatSummary),
                                            field("gatekeeperBypassHits", &T::gatekeeperBypassHits),
                                            field("findings", &T::findings),
                                            field("healthScore", &T::healthScore),
                                            field("healthVerdict", &T::healthVerdict),
                                            field("ostelIndex", &T::ostelIndex),
                                            field("durationMs", &T::durationMs),
                                            field("scannedAt", &T::scannedAt)};
};
