// The findings clustering view ("SNG"): a read-only projection of the saved
// security findings, one signal per finding, the signals of each exact object
// key forming one cluster. Computed afresh on every call; it never writes the
// store, never merges keys that only look alike and never raises a verdict.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "support/records/enums.h"
#include "support/records/security_finding.h"
#include "velk/base/json/codec.h"
#include "velk/base/result.h"

namespace velk::skarn {

// One projected finding.
struct SngSignal {
  std::string signal_id;  // "sng:" + the finding's id
  std::string finding_id;
  std::string object_key;
  Severity severity = Severity::Info;
  Confidence confidence = Confidence::InsufficientData;
  Verdict verdict = Verdict::Unknown;
  std::string source_kind;
  std::string collector_id;
  std::optional<std::string> source_id;
  std::optional<std::string> engine;
  std::optional<std::string> rule;
  std::optional<std::string> observed_at;
  std::string created_at;
};

// The signals of one object key. The distinct lists are sorted by bytes.
struct SngCluster {
  std::string object_key;
  std::vector<std::string> signal_ids;   // in cluster order, repeats kept
  std::vector<std::string> finding_ids;  // in cluster order, repeats kept
  std::vector<std::string> source_kinds;
  std::vector<std::string> collector_ids;
  std::vector<std::string> engines;  // of the signals that have one
  std::vector<std::string> observed_severities;
  std::vector<std::string> observed_confidences;
  std::vector<std::string> observed_verdicts;
  std::uint32_t signal_count = 0;
  std::uint32_t source_diversity_count = 0;  // distinct (sourceKind, collectorId) pairs
  std::string explanation;
};

inline constexpr std::string_view kSngMethodology =
    "Deterministic read-only projection of trusted canonical SecurityFinding records, grouped by exact object_key; "
    "no fuzzy correlation, verdict promotion, remote upload, persistence ownership or autonomous remediation.";

struct SngProjection {
  std::string generated_at;
  std::uint32_t loaded_finding_count = 0;
  std::uint32_t rejected_store_record_count = 0;
  std::uint32_t signal_count = 0;
  std::uint32_t cluster_count = 0;
  std::vector<SngCluster> clusters;  // ascending byte order of objectKey
  std::vector<SngSignal> signals;    // by finding id (then signal id), stable
  std::string methodology{kSngMethodology};
  bool local_only = true;
  std::string persistence_authority = "SecurityFinding store";
  bool autonomous_remediation = false;
  bool remote_upload = false;
};

// The fixed description of the view.
struct SngStatus {
  std::string name = "SNG";
  std::string role = "local deterministic security-signal coordination and fusion";
  bool enabled = true;
  bool local_only = true;
  bool persistent_store_owned = false;
  bool autonomous_remediation = false;
  bool destroy_enabled = false;
  bool stop_pid_enabled = false;
  bool remote_upload = false;
};

// The cluster of `key` over its signals, in the order given.
SngCluster build_sng_cluster(std::string key, const std::vector<const SngSignal*>& signals);

// The projection of findings already loaded (in the store's order), with the
// store's counts and the time text of the projection.
SngProjection project_findings(std::vector<SecurityFinding> findings, std::uint32_t loaded_count,
                               std::uint32_t rejected_count, std::string generated_at);

// Reads the findings store and projects it; the store's read error text when
// it cannot be read. A missing store projects as empty.
velk::Result<SngProjection> project_sng();

}  // namespace velk::skarn

template <>
struct velk::json::RecordShape<velk::skarn::SngSignal> {
  using R = velk::skarn::SngSignal;
  static constexpr std::string_view name = "SngSignal";
  static constexpr auto fields = std::tuple{
      field("signalId", &R::signal_id),       field("findingId", &R::finding_id),
      field("objectKey", &R::object_key),     field("severity", &R::severity),
      field("confidence", &R::confidence),    field("verdict", &R::verdict),
      field("sourceKind", &R::source_kind),   field("collectorId", &R::collector_id),
      nullable_field("sourceId", &R::source_id), nullable_field("engine", &R::engine),
      nullable_field("rule", &R::rule),       nullable_field("observedAt", &R::observed_at),
      field("createdAt", &R::created_at)};
};

template <>
struct velk::json::RecordShape<velk::skarn::SngCluster> {
  using R = velk::skarn::SngCluster;
  static constexpr std::string_view name = "SngCluster";
  static constexpr auto fields = std::tuple{field("objectKey", &R::object_key),
                                            field("signalIds", &R::signal_ids),
                                            field("findingIds", &R::finding_ids),
                                            field("sourceKinds", &R::source_kinds),
                                            field("collectorIds", &R::collector_ids),
                                            field("engines", &R::engines),
                                            field("observedSeverities", &R::observed_severities),
                                            field("observedConfidences", &R::observed_confidences),
                                            field("observedVerdicts", &R::observed_verdicts),
                                            field("signalCount", &R::signal_count),
                                            field("sourceDiversityCount", &R::source_diversity_count),
                                            field("explanation", &R::explanation)};
};

template <>
struct velk::json::RecordShape<velk::skarn::SngProjection> {
  using R = velk::skarn::SngProjection;
  static constexpr std::string_view name = "SngProjection";
  static constexpr auto fields = std::tuple{field("generatedAt", &R::generated_at),
                                            field("loadedFindingCount", &R::loaded_finding_count),
                                            field("rejectedStoreRecordCount", &R::rejected_store_record_count),
                                            field("signalCount", &R::signal_count),
                                            field("clusterCount", &R::cluster_count),
                                            field("clusters", &R::clusters),
                                            field("signals", &R::signals),
                                            field("methodology", &R::methodology),
                                            field("localOnly", &R::local_only),
                                            field("persistenceAuthority", &R::persistence_authority),
                                            field("autonomousRemediation", &R::autonomous_remediation),
                                            field("remoteUpload", &R::remote_upload)};
};

template <>
struct velk::json::RecordShape<velk::skarn::SngStatus> {
  using R = velk::skarn::SngStatus;
  static constexpr std::string_view name = "SngStatus";
  static constexpr auto fields = std::tuple{field("name", &R::name),
                                            field("role", &R::role),
                                            field("enabled", &R::enabled),
                                            field("localOnly", &R::local_only),
                                            field("persistentStoreOwned", &R::persistent_store_owned),
                                            field("autonomousRemediation", &R::autonomous_remediation),
                                            field("destroyEnabled", &R::destroy_enabled),
                                            field("stopPidEnabled", &R::stop_pid_enabled),
                                            field("remoteUpload", &R::remote_upload)};
};
