// The advisory report ("Activity review"): four fixed rules over each
// cluster of the findings clustering view, their hits turned into a score, a
// threat-vector word and a next step, and a model-style answer built on this
// device that the report carries only when it passes the bounded-output
// check. No model is contacted, nothing leaves the device, nothing is changed
// or acted upon.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "skarn/sng/sng.h"
#include "velk/base/json/codec.h"
#include "velk/base/result.h"

namespace velk::skarn {

// One rule hit.
struct HeuristicHit {
  std::string evaluator_id;
  std::string title;
  std::string detail;
  std::uint32_t weight = 0;
};

// A rule over one cluster.
class PanopticonRule {
 public:
  virtual ~PanopticonRule() = default;
  // The rule's fixed evaluator id.
  virtual std::string_view rule_name() const = 0;
  virtual std::optional<HeuristicHit> assess(const SngCluster& cluster) const = 0;
};

class SourceDiversityRule final : public PanopticonRule {
 public:
  std::string_view rule_name() const override { return "source_diversity"; }
  std::optional<HeuristicHit> assess(const SngCluster& cluster) const override;
};
class SeverityStackRule final : public PanopticonRule {
 public:
  std::string_view rule_name() const override { return "severity_stack"; }
  std::optional<HeuristicHit> assess(const SngCluster& cluster) const override;
};
class MaliciousVerdictRule final : public PanopticonRule {
 public:
  std::string_view rule_name() const override { return "malicious_verdict"; }
  std::optional<HeuristicHit> assess(const SngCluster& cluster) const override;
};
class PrivilegeHintRule final : public PanopticonRule {
 public:
  std::string_view rule_name() const override { return "privilege_hint"; }
  std::optional<HeuristicHit> assess(const SngCluster& cluster) const override;
};

// The four rules in evaluation order.
const std::array<const PanopticonRule*, 4>& panopticon_rules();

// The hits of the four rules on `cluster`, in rule order.
std::vector<HeuristicHit> assess_cluster(const SngCluster& cluster);

std::string threat_vector_for(const std::vector<HeuristicHit>& hits);
std::string recommended_action_for(std::uint32_t score, const std::vector<HeuristicHit>& hits);

// An answer that passed check_bounded_output.
struct BoundedAdvice {
  std::uint32_t confidence_score = 0;  // 0..=100
  std::string threat_vector;
  std::string recommended_action;
  std::string rationale;  // empty when the answer had none
  bool schema_valid = true;
  std::string source = "schema_validated_stub";
};

// The refusals of check_bounded_output (the parse refusal is followed by the
// parser's message).
inline constexpr std::string_view kBoundedParseFailed = "bounded LLM JSON parse failed: ";
inline constexpr std::string_view kBoundedNotObject = "bounded LLM output must be a JSON object";
inline constexpr std::string_view kBoundedScoreMissing = "confidenceScore missing or not an integer";
inline constexpr std::string_view kBoundedScoreRange = "confidenceScore must be 0..=100";
inline constexpr std::string_view kBoundedVectorMissing = "threatVector missing or not a string";
inline constexpr std::string_view kBoundedActionMissing = "recommendedAction missing or not a string";
inline constexpr std::string_view kBoundedForbidden = "bounded LLM output contains forbidden execution language";

// Checks a model-style answer against the bounded schema and the forbidden
// execution words; the answer, or one of the refusals above. A key given
// twice counts with its last value.
velk::Result<BoundedAdvice> check_bounded_output(std::string_view text);

// The answer this device builds for a cluster with hits and score `score`,
// as JSON text.
std::string local_advice(const SngCluster& cluster, std::uint32_t score, const std::vector<HeuristicHit>& hits);

// The advice for one cluster.
struct ClusterAdvisory {
  std::string object_key;
  std::uint32_t confidence_score = 0;
  std::string threat_vector;
  std::string recommended_action;
  std::vector<HeuristicHit> heuristic_hits;
  std::optional<BoundedAdvice> llm;  // null when refused or without hits
  bool advisory_only = true;
  bool overrides_sng = false;
  std::string explanation;
  std::string generated_at;
};

inline constexpr std::string_view kAdvisoryMethodology =
    "Fixed rules review the findings already saved on this device. Suggestions are advisory only: nothing is "
    "removed, changed, uploaded or overruled.";

struct AdvisoryReport {
  std::string generated_at;
  std::uint32_t cluster_count = 0;
  std::vector<ClusterAdvisory> verdicts;  // in the projection's cluster order
  std::string methodology{kAdvisoryMethodology};
  bool local_only = true;
  bool autonomous_remediation = false;
  bool remote_upload = false;
  std::string llm_interface = "bounded_json_schema_stub";
};

ClusterAdvisory advise_cluster(const SngCluster& cluster, const std::string& generated_at);

// The report over a projection, stamped `generated_at`.
AdvisoryReport advisory_report(const SngProjection& projection, std::string generated_at);

// The report over the findings store as it is now; the store's read error
// text when it cannot be read.
velk::Result<AdvisoryReport> panopticon_report();

}  // namespace velk::skarn

template <>
struct velk::json::RecordShape<velk::skarn::HeuristicHit> {
  using R = velk::skarn::HeuristicHit;
  static constexpr std::string_view name = "HeuristicHit";
  static constexpr auto fields = std::tuple{field("evaluatorId", &R::evaluator_id), field("title", &R::title),
                                            field("detail", &R::detail), field("weight", &R::weight)};
};

template <>
struct velk::json::RecordShape<velk::skarn::BoundedAdvice> {
  using R = velk::skarn::BoundedAdvice;
  static constexpr std::string_view name = "BoundedAdvice";
  static constexpr auto fields = std::tuple{field("confidenceScore", &R::confidence_score),
                                            field("threatVector", &R::threat_vector),
                                            field("recommendedAction", &R::recommended_action),
                                            field("rationale", &R::rationale),
                                            field("schemaValid", &R::schema_valid),
                                            field("source", &R::source)};
};

template <>
struct velk::json::RecordShape<velk::skarn::ClusterAdvisory> {
  using R = velk::skarn::ClusterAdvisory;
  static constexpr std::string_view name = "ClusterAdvisory";
  static constexpr auto fields = std::tuple{field("objectKey", &R::object_key),
                                            field("confidenceScore", &R::confidence_score),
                                            field("threatVector", &R::threat_vector),
                                            field("recommendedAction", &R::recommended_action),
                                            field("heuristicHits", &R::heuristic_hits),
                                            nullable_field("llm", &R::llm),
                                            field("advisoryOnly", &R::advisory_only),
                                            field("overridesSng", &R::overrides_sng),
                                            field("explanation", &R::explanation),
                                            field("generatedAt", &R::generated_at)};
};

template <>
struct velk::json::RecordShape<velk::skarn::AdvisoryReport> {
  using R = velk::skarn::AdvisoryReport;
  static constexpr std::string_view name = "AdvisoryReport";
  static constexpr auto fields = std::tuple{field("generatedAt", &R::generated_at),
                                            field("clusterCount", &R::cluster_count),
                                            field("verdicts", &R::verdicts),
                                            field("methodology", &R::methodology),
                                            field("localOnly", &R::local_only),
                                            field("autonomousRemediation", &R::autonomous_remediation),
                                            field("remoteUpload", &R::remote_upload),
                                            field("llmInterface", &R::llm_interface)};
};
