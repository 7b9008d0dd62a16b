/*
 * Turns clusters of saved findings into advisory scores and suggested next steps. For each cluster
 * the four rules run in a fixed order, and their weights are added up and capped at 100. With at
 * least one hit, an answer is built locally as JSON text and put through the same check that any
 * model-style answer would face; if it is refused, the values from the rules are used instead.
 * panopticon_report reads the store and hands the projection to advisory_report, which advises on
 * each cluster separately. The rules keep no state between clusters.
 */
#include "skarn/panopticon/panopticon.h"

#include <algorithm>
#include <utility>

#include "support/clock.h"
#include "velk/base/json/parse.h"
#include "velk/base/strings.h"

namespace velk::skarn {

namespace {

// Exact and case-sensitive, unlike any_contains: "High" does not count as "high".
bool holds(const std::vector<std::string>& words, std::string_view word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// True when one entry contains one of the words, ignoring ASCII case, so "LaunchAgents" matches
// "launch". An empty list gives false.
bool any_contains(const std::vector<std::string>& entries, std::initializer_list<std::string_view> words) {
  for (const std::string& entry : entries) {
    for (std::string_view w : words) {
      if (contains_ignore_ascii_case(entry, w)) return true;
    }
  }
  return false;
}

bool has_hit(const std::vector<HeuristicHit>& hits, std::string_view id) {
  return std::any_of(hits.begin(), hits.end(), [&](const HeuristicHit& h) { return h.evaluator_id == id; });
}

// The answer this device builds, before it is checked.
struct LocalAdvice {
  std::uint32_t confidence_score = 0;
  std::string threat_vector;
  std::string recommended_action;
  std::string rationale;
};

}  // namespace

}  // namespace velk::skarn

// The namespace is closed above because a specialization of a velk::json template cannot be
// declared inside velk::skarn. It has to stand before local_advice, which encodes the type.
template <>
struct velk::json::RecordShape<velk::skarn::LocalAdvice> {
  using R = velk::skarn::LocalAdvice;
  static constexpr std::string_view name = "LocalAdvice";
  // These keys must match the ones check_bounded_output looks up. A changed key among the first
  // three gets every local answer refused; a changed rationale key would just lose the text.
  static constexpr auto fields = std::tuple{field("confidenceScore", &R::confidence_score),
                                            field("threatVector", &R::threat_vector),
                                            field("recommendedAction", &R::recommended_action),
                                            field("rationale", &R::rationale)};
};

namespace velk::skarn {

// Three findings from a single check give no hit; three findings from two checks give 25.
std::optional<HeuristicHit> SourceDiversityRule::assess(const SngCluster& c) const {
  if (c.source_diversity_count < 2 || c.signal_count < 2) return std::nullopt;
  return HeuristicHit{std::string(rule_name()), "Reported by several checks",
                      std::to_string(c.source_diversity_count) + " checks reported " + std::to_string(c.signal_count) +
                          " findings for " + c.object_key,
                      25};
}

// n counts which of the two severities occur, not how often: ten "high" findings give n = 1 and
// weight 20, while "high" together with "critical" gives 35.
std::optional<HeuristicHit> SeverityStackRule::assess(const SngCluster& c) const {
  const unsigned n = (holds(c.observed_severities, "high") ? 1u : 0u) + (holds(c.observed_severities, "critical") ? 1u : 0u);
  if (n == 0) return std::nullopt;
  return HeuristicHit{std::string(rule_name()), "High-severity finding",
                      std::to_string(n) + " high or critical finding(s) for " + c.object_key, n == 1 ? 20u : 35u};
}

// The heaviest single weight. The hit also decides the threat vector and next step whatever the
// total score is.
std::optional<HeuristicHit> MaliciousVerdictRule::assess(const SngCluster& c) const {
  if (!holds(c.observed_verdicts, "malicious")) return std::nullopt;
  return HeuristicHit{std::string(rule_name()), "Already found to be harmful",
                      c.object_key + " was already found to be harmful; this review does not change that", 40};
}

// A match in either list is enough, and several matches still make one hit of 30.
std::optional<HeuristicHit> PrivilegeHintRule::assess(const SngCluster& c) const {
  // "daemon" is looked for in collector ids only.
  if (!any_contains(c.collector_ids, {"persist", "launch", "daemon"}) && !any_contains(c.source_kinds, {"persist", "launch"})) {
    return std::nullopt;
  }
  return HeuristicHit{std::string(rule_name()), "Linked to automatic start-up",
                      c.object_key + " was reported by checks that look at programs set to start automatically", 30};
}

// The rules are function-local statics, built on the first call and kept until exit, so the
// pointers stay valid. The array order is the order of hits in the report, and its size is part of
// the return type.
const std::array<const PanopticonRule*, 4>& panopticon_rules() {
  static const SourceDiversityRule source_diversity;
  static const SeverityStackRule severity_stack;
  static const MaliciousVerdictRule malicious_verdict;
  static const PrivilegeHintRule privilege_hint;
  static const std::array<const PanopticonRule*, 4> rules = {&source_diversity, &severity_stack, &malicious_verdict,
                                                             &privilege_hint};
  return rules;
}

std::vector<HeuristicHit> assess_cluster(const SngCluster& cluster) {
  std::vector<HeuristicHit> hits;
  for (const PanopticonRule* rule : panopticon_rules()) {
    if (auto hit = rule->assess(cluster)) hits.push_back(std::move(*hit));
  }
  return hits;
}

// The first match wins, in an order of its own that follows neither weight nor rule order:
// source_diversity (25) comes before severity_stack (up to 35). Without hits the last line
// applies.
std::string threat_vector_for(const std::vector<HeuristicHit>& hits) {
  if (has_hit(hits, "malicious_verdict")) return "known_malicious_signal";
  if (has_hit(hits, "privilege_hint")) return "persistence_privilege_adjacent";
  if (has_hit(hits, "source_diversity")) return "multi_source_anomaly";
  if (has_hit(hits, "severity_stack")) return "elevated_severity_cluster";
  return "insufficient_heuristic_signal";
}

// The malicious verdict is tested before the score, since alone it gives 40 and would otherwise
// lead to monitoring. As examples of the limits, 25 + 35 = 60 escalates, 20 + 30 = 50 monitors,
// and 20 alone asks for nothing.
std::string recommended_action_for(std::uint32_t score, const std::vector<HeuristicHit>& hits) {
  if (has_hit(hits, "malicious_verdict")) return "review_existing_sng_finding";
  if (score >= 60) return "escalate_to_engineer_review";
  if (score >= 30) return "monitor_and_recluster";
  return "no_advisory_action";
}

// The tests run in a fixed order and the first failure is returned, so an answer with several
// faults gets one refusal. Keys other than the four read here are ignored.
velk::Result<BoundedAdvice> check_bounded_output(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return velk::err(std::string(kBoundedParseFailed) + parsed.error());
  const json::Value& v = *parsed;
  if (!v.is_object()) return velk::err(std::string(kBoundedNotObject));

  // Only a plain non-negative integer is a score: -1, 50.0 and 5e1 are not.
  const json::Value* score = v.find_last("confidenceScore");
  if (score == nullptr || !score->is_uint()) return velk::err(std::string(kBoundedScoreMissing));
  // Tested before the value is narrowed to 32 bits below, so a huge number cannot wrap round into
  // the allowed range.
  if (score->as_uint() > 100) return velk::err(std::string(kBoundedScoreRange));
  const json::Value* vector = v.find_last("threatVector");
  if (vector == nullptr || !vector->is_string()) return velk::err(std::string(kBoundedVectorMissing));
  const json::Value* action = v.find_last("recommendedAction");
  if (action == nullptr || !action->is_string()) return velk::err(std::string(kBoundedActionMissing));
  // Optional: a rationale that is missing or not a string leaves the field empty and is no reason
  // to refuse.
  const json::Value* rationale = v.find_last("rationale");

  BoundedAdvice out;
  out.confidence_score = static_cast<std::uint32_t>(score->as_uint());
  out.threat_vector = vector->as_string();
  out.recommended_action = action->as_string();
  if (rationale != nullptr && rationale->is_string()) out.rationale = rationale->as_string();

  // Matches inside longer words too, so "Destroyed" is refused because it contains "destroy". One
  // match in any of the three texts rejects the whole answer.
  for (const std::string* t : {&out.recommended_action, &out.rationale, &out.threat_vector}) {
    for (std::string_view word : {"rm -rf", "destroy", "stop_pid", "shell:", "powershell"}) {
      if (contains_ignore_ascii_case(*t, word)) return velk::err(std::string(kBoundedForbidden));
    }
  }
  return out;
}

// The object key becomes part of the rationale, so a cluster whose key contains a forbidden word,
// such as "powershell", has its local answer refused by the check.
std::string local_advice(const SngCluster& cluster, std::uint32_t score, const std::vector<HeuristicHit>& hits) {
  LocalAdvice a;
  a.confidence_score = score;
  a.threat_vector = threat_vector_for(hits);
  a.recommended_action = recommended_action_for(score, hits);
  a.rationale = "Local advice from " + std::to_string(cluster.signal_count) + " findings for " + cluster.object_key +
                "; nothing was sent off this device";
  return json::encode(a);
}

ClusterAdvisory advise_cluster(const SngCluster& cluster, const std::string& generated_at) {
  ClusterAdvisory out;
  out.object_key = cluster.object_key;
  out.heuristic_hits = assess_cluster(cluster);
  std::uint32_t score = 0;
  for (const HeuristicHit& h : out.heuristic_hits) score += h.weight;
  // All four rules at their highest give 25 + 35 + 40 + 30 = 130. The cap has to come before
  // local_advice, as the check refuses scores above 100.
  score = std::min<std::uint32_t>(score, 100);

  if (!out.heuristic_hits.empty()) {
    // A refused answer is dropped: the fixed-rule values stand.
    if (auto answer = check_bounded_output(local_advice(cluster, score, out.heuristic_hits))) out.llm = std::move(*answer);
  }
  if (out.llm) {
    // Taking the larger score means an answer can raise the result of the rules but never lower
    // it.
    out.confidence_score = std::min<std::uint32_t>(std::max(score, out.llm->confidence_score), 100);
    out.threat_vector = out.llm->threat_vector;
    out.recommended_action = out.llm->recommended_action;
    out.explanation = "Score " + std::to_string(out.confidence_score) +
                      " from fixed rules and local advice. Advisory only: earlier results are not changed.";
  } else {
    // Reached after a refusal and also without hits; the latter gives score 0,
    // "insufficient_heuristic_signal" and "no_advisory_action".
    out.confidence_score = score;
    out.threat_vector = threat_vector_for(out.heuristic_hits);
    out.recommended_action = recommended_action_for(score, out.heuristic_hits);
    out.explanation = "Score " + std::to_string(score) + " from fixed rules. Advisory only: earlier results are not changed.";
  }
  out.generated_at = generated_at;
  return out;
}

AdvisoryReport advisory_report(const SngProjection& projection, std::string generated_at) {
  AdvisoryReport r;
  r.generated_at = std::move(generated_at);
  r.cluster_count = projection.cluster_count;
  r.verdicts.reserve(projection.clusters.size());
  // Reads the stamp from r because the parameter was moved from above. Verdicts are added in
  // cluster order, so index i belongs to cluster i.
  for (const SngCluster& c : projection.clusters) r.verdicts.push_back(advise_cluster(c, r.generated_at));
  return r;
}

velk::Result<AdvisoryReport> panopticon_report() {
  // Taken before the store is read, so the stamp marks the start of the report rather than its
  // end.
  std::string generated_at = now_rfc3339_exact();
  auto projection = project_sng();
  if (!projection) return velk::err(projection.error());
  return advisory_report(*projection, std::move(generated_at));
}

}  // namespace velk::skarn
