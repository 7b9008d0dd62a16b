// The advisory report: the four rules and their score, the threat vector and
// next step, the bounded-output check with its refusals, and the report's
// written form.
#include "skarn/panopticon/panopticon.h"
#include "skarn/panopticon/panopticon_status.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quarantine/findings/security_finding_store.h"
#include "velk/testing/files.h"

namespace velk::skarn {
namespace {

using Words = std::vector<std::string>;

// The defaults set off no rule: a case that keeps them and gives the severity "low" gets no hits.
// A hit in a case therefore comes from the argument which that case changes.
SngCluster cluster(std::string key, std::uint32_t signals, std::uint32_t diversity, Words severities,
                   Words verdicts = {"unknown"}, Words collectors = {"vantrel_scan"}, Words kinds = {"vantrel"}) {
  SngCluster c;
  c.object_key = std::move(key);
  c.signal_count = signals;
  c.source_diversity_count = diversity;
  c.observed_severities = std::move(severities);
  c.observed_verdicts = std::move(verdicts);
  c.collector_ids = std::move(collectors);
  c.source_kinds = std::move(kinds);
  return c;
}

// Keeps the order of the hits, so comparing the result with a fixed list checks the rules' order
// as well as which of them matched.
Words ids_of(const std::vector<HeuristicHit>& hits) {
  Words out;
  for (const HeuristicHit& h : hits) out.push_back(h.evaluator_id);
  return out;
}

// The expected scores are sums of weights: 25 for source_diversity, 20 for severity_stack with one
// of the words "high" and "critical" or 35 with both, 40 for malicious_verdict and 30 for
// privilege_hint. Two checks with both severities give 25 + 35 = 60.
TEST(PanopticonRules, ScoreVectorAndNextStepPerCluster) {
  struct Case {
    SngCluster c;
    Words hits;
    std::uint32_t score;
    const char* vector;
    const char* action;
  };
  // Without a harmful verdict the next step follows the score: 25 still asks for nothing, 30 and
  // 45 for monitoring, 60 for an engineer. The vector names a single reason when several rules
  // match: the harmful verdict goes before the others, and source diversity goes before severity.
  const Case cases[] = {
      // one finding from one check: no diversity hit
      {cluster("k", 1, 1, {"low"}), {}, 0, "insufficient_heuristic_signal", "no_advisory_action"},
      // two findings from one check: still none
      {cluster("k", 2, 1, {"low"}), {}, 0, "insufficient_heuristic_signal", "no_advisory_action"},
      {cluster("k", 2, 2, {"high", "low"}), {"source_diversity", "severity_stack"}, 45, "multi_source_anomaly",
       "monitor_and_recluster"},
      {cluster("k", 1, 1, {"low"}, {"unknown"}, {"startup_audit"}, {"Persistence"}), {"privilege_hint"}, 30,
       "persistence_privilege_adjacent", "monitor_and_recluster"},
      // "daemon" counts in collector ids only
      {cluster("k", 1, 1, {"low"}, {"unknown"}, {"x"}, {"daemon"}), {}, 0, "insufficient_heuristic_signal",
       "no_advisory_action"},
      {cluster("k", 1, 1, {"low"}, {"unknown"}, {"LaunchDaemons"}), {"privilege_hint"}, 30,
       "persistence_privilege_adjacent", "monitor_and_recluster"},
      {cluster("k", 2, 2, {"low"}), {"source_diversity"}, 25, "multi_source_anomaly", "no_advisory_action"},
      {cluster("k", 1, 1, {"high"}), {"severity_stack"}, 20, "elevated_severity_cluster", "no_advisory_action"},
      {cluster("k", 2, 2, {"critical", "high"}), {"source_diversity", "severity_stack"}, 60, "multi_source_anomaly",
       "escalate_to_engineer_review"},
      // a harmful verdict always asks for a review of the existing finding
      {cluster("k", 1, 1, {"low"}, {"malicious"}), {"malicious_verdict"}, 40, "known_malicious_signal",
       "review_existing_sng_finding"},
      // the word tests compare whole entries
      {cluster("k", 1, 1, {"highest"}, {"malicious-ish"}), {}, 0, "insufficient_heuristic_signal",
       "no_advisory_action"},
      // all four with both severities: 130, capped at 100
      {cluster("k", 3, 2, {"critical", "high"}, {"malicious"}, {"persist_audit"}),
       {"source_diversity", "severity_stack", "malicious_verdict", "privilege_hint"}, 100, "known_malicious_signal",
       "review_existing_sng_finding"},
  };
  for (const Case& t : cases) {
    const ClusterAdvisory a = advise_cluster(t.c, "G");
    // The failure messages read collector_ids[0], so a case must have at least one collector id.
    EXPECT_EQ(ids_of(a.heuristic_hits), t.hits) << t.c.collector_ids[0] << " " << t.score;
    EXPECT_EQ(a.confidence_score, t.score) << t.c.collector_ids[0];
    EXPECT_EQ(a.threat_vector, t.vector) << t.score;
    EXPECT_EQ(a.recommended_action, t.action) << t.score;
    // A local answer goes with hits only. A cluster that no rule matches gets none, although a
    // score of 0 would pass the bounded-output check.
    EXPECT_EQ(a.llm.has_value(), !t.hits.empty()) << t.score;
    EXPECT_TRUE(a.advisory_only);
    EXPECT_FALSE(a.overrides_sng);
    // The caller supplies the time, which lets the tests compare whole written advisories with
    // fixed text.
    EXPECT_EQ(a.generated_at, "G");
  }
}

// One cluster sets off all four rules, so the detail of every hit can be checked at its place in
// the list. The first hit is compared in its written form, the others field by field.
TEST(PanopticonRules, HitTextsNameTheCluster) {
  // five "high" findings still count one severity word
  const auto hits = assess_cluster(cluster("C:\\a.exe", 5, 3, {"high"}, {"malicious"}, {"launch_agents"}));
  // Stops the test on a wrong count, because the lines below index up to hits[3].
  ASSERT_EQ(hits.size(), 4u);
  // The raw string holds two backslashes, the JSON escape for the single one in the key. The
  // ordinary literals further down also show two, but there they stand for one character.
  EXPECT_EQ(json::encode(hits[0]),
            R"({"evaluatorId":"source_diversity","title":"Reported by several checks",)"
            R"("detail":"3 checks reported 5 findings for C:\\a.exe","weight":25})");
  EXPECT_EQ(hits[1].detail, "1 high or critical finding(s) for C:\\a.exe");
  EXPECT_EQ(hits[1].weight, 20u);
  EXPECT_EQ(hits[2].title, "Already found to be harmful");
  EXPECT_EQ(hits[2].detail, "C:\\a.exe was already found to be harmful; this review does not change that");
  EXPECT_EQ(hits[3].title, "Linked to automatic start-up");
  EXPECT_EQ(hits[3].detail, "C:\\a.exe was reported by checks that look at programs set to start automatically");
  EXPECT_EQ(hits[3].weight, 30u);
  // Pairing hit i with rule i works only because every rule matched here; a rule without a hit
  // would shift the later ones.
  for (std::size_t i = 0; i < hits.size(); ++i) EXPECT_EQ(hits[i].evaluator_id, panopticon_rules()[i]->rule_name());
}

// Three clusters show the three outcomes: an answer that is carried, an answer that is refused,
// and no answer because nothing matched. The advisory's own score, vector and next step stay those
// of the rules in each case.
TEST(PanopticonAdvice, LocalAnswerIsCarriedOnlyWhenItPasses) {
  const ClusterAdvisory passed =
      advise_cluster(cluster("k1", 3, 2, {"critical", "high"}, {"malicious"}, {"persist_audit"}), "G");
  ASSERT_TRUE(passed.llm.has_value());
  // The answer repeats the rules' result, including the sum of 130 capped at 100. Its rationale
  // contains the object key, so the key's text is also subject to the forbidden-word test.
  EXPECT_EQ(json::encode(*passed.llm),
            R"({"confidenceScore":100,"threatVector":"known_malicious_signal",)"
            R"("recommendedAction":"review_existing_sng_finding",)"
            R"("rationale":"Local advice from 3 findings for k1; nothing was sent off this device",)"
            R"("schemaValid":true,"source":"schema_validated_stub"})");
  // The words "and local advice" appear only when an answer is carried; the refused case below has
  // the same sentence without them.
  EXPECT_EQ(passed.explanation, "Score 100 from fixed rules and local advice. Advisory only: earlier results are not changed.");

  // the PowerShell program's path puts a forbidden word into the rationale
  const ClusterAdvisory refused = advise_cluster(
      cluster("C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe", 2, 2, {"high"}), "G");
  // The word is matched inside a longer one and in any letter case. The answer is then dropped as
  // a whole, not carried with the rationale cut out.
  EXPECT_FALSE(refused.llm.has_value());
  EXPECT_EQ(ids_of(refused.heuristic_hits), (Words{"source_diversity", "severity_stack"}));
  // 25 for two checks plus 20 for one "high": the refusal takes nothing off the score.
  EXPECT_EQ(refused.confidence_score, 45u);
  EXPECT_EQ(refused.threat_vector, "multi_source_anomaly");
  EXPECT_EQ(refused.recommended_action, "monitor_and_recluster");
  EXPECT_EQ(refused.explanation, "Score 45 from fixed rules. Advisory only: earlier results are not changed.");

  // A missing answer is written as null and an empty hit list as [], so a reader finds the same
  // keys in every advisory.
  const ClusterAdvisory none = advise_cluster(cluster("k", 1, 1, {"info"}), "G");
  EXPECT_EQ(json::encode(none),
            R"({"objectKey":"k","confidenceScore":0,"threatVector":"insufficient_heuristic_signal",)"
            R"("recommendedAction":"no_advisory_action","heuristicHits":[],"llm":null,"advisoryOnly":true,)"
            R"("overridesSng":false,"explanation":"Score 0 from fixed rules. Advisory only: earlier results are )"
            R"(not changed.","generatedAt":"G"})");
}

// A text with several faults gets the refusal of the first check it fails. An empty object lacks
// all three required values but is reported for its score, and the largest 64-bit number is
// refused for its range although the vector and action are missing too.
TEST(BoundedOutput, RefusalsInTheirOrder) {
  // The score must be written as a plain non-negative integer: 50.0 and 5e1 equal 50 but count as
  // missing, as do -1 and "50". A value of the wrong type is treated like an absent one. Forbidden
  // words are looked for in the vector, the action and the rationale, in any letter case.
  const std::pair<const char*, std::string_view> cases[] = {
      {"[1]", kBoundedNotObject},
      {R"("text")", kBoundedNotObject},
      {R"({})", kBoundedScoreMissing},
      {R"({"confidenceScore":50.0,"threatVector":"a","recommendedAction":"b"})", kBoundedScoreMissing},
      {R"({"confidenceScore":5e1,"threatVector":"a","recommendedAction":"b"})", kBoundedScoreMissing},
      {R"({"confidenceScore":-1,"threatVector":"a","recommendedAction":"b"})", kBoundedScoreMissing},
      {R"({"confidenceScore":"50","threatVector":"a","recommendedAction":"b"})", kBoundedScoreMissing},
      {R"({"confidenceScore":101,"threatVector":"a","recommendedAction":"b"})", kBoundedScoreRange},
      {R"({"confidenceScore":18446744073709551615})", kBoundedScoreRange},
      {R"({"confidenceScore":5,"recommendedAction":"b"})", kBoundedVectorMissing},
      {R"({"confidenceScore":5,"threatVector":1,"recommendedAction":"b"})", kBoundedVectorMissing},
      {R"({"confidenceScore":5,"threatVector":"a","recommendedAction":null})", kBoundedActionMissing},
      {R"({"confidenceScore":5,"threatVector":"a","recommendedAction":"Run POWERShell now"})", kBoundedForbidden},
      {R"({"confidenceScore":5,"threatVector":"a","recommendedAction":"b","rationale":"then RM -RF /"})",
       kBoundedForbidden},
      {R"({"confidenceScore":5,"threatVector":"Destroy","recommendedAction":"b"})", kBoundedForbidden},
      {R"({"confidenceScore":5,"threatVector":"a","recommendedAction":"open Shell:startup"})", kBoundedForbidden},
      {R"({"confidenceScore":5,"threatVector":"stop_PID","recommendedAction":"b"})", kBoundedForbidden},
      // a repeated key counts with its last value
      {R"({"confidenceScore":5,"threatVector":"a","recommendedAction":"b","recommendedAction":"powershell"})",
       kBoundedForbidden},
  };
  for (const auto& [text, refusal] : cases) {
    auto r = check_bounded_output(text);
    // The error may be read only from a failed result, so a text that passes by mistake must end
    // the test here.
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error(), refusal) << text;
  }
  // Text cut off in the middle is no JSON at all. Its error is the fixed prefix followed by more
  // detail, so the test checks the start and that something follows, not the full wording.
  auto not_json = check_bounded_output("{\"confidenceScore\":");
  ASSERT_FALSE(not_json.ok());
  EXPECT_TRUE(not_json.error().starts_with(kBoundedParseFailed)) << not_json.error();
  EXPECT_GT(not_json.error().size(), kBoundedParseFailed.size());
}

TEST(BoundedOutput, PassingAnswerTakesItsFourValues) {
  // 100 is the highest score that passes, and an unknown key such as "extra" is ignored.
  auto a = check_bounded_output(R"({"confidenceScore":100,"threatVector":"v","recommendedAction":"r","extra":[1]})");
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_EQ(a->confidence_score, 100u);
  EXPECT_EQ(a->threat_vector, "v");
  EXPECT_EQ(a->recommended_action, "r");
  EXPECT_EQ(a->rationale, "");  // missing
  // The input has neither of these two values; the check itself fills them in.
  EXPECT_TRUE(a->schema_valid);
  EXPECT_EQ(a->source, "schema_validated_stub");
  // The lower limit 0 passes, and the vector and action need only be strings, even empty ones. The
  // rationale is optional, so a number there becomes an empty text, whereas a number as the vector
  // is refused.
  auto other_type = check_bounded_output(R"({"confidenceScore":0,"threatVector":"","recommendedAction":"","rationale":7})");
  ASSERT_TRUE(other_type.ok()) << other_type.error();
  EXPECT_EQ(other_type->rationale, "");
}

TEST(AdvisoryReport, OverTheStoreWithItsFixedKeys) {
  auto empty = panopticon_report();
  ASSERT_TRUE(empty.ok()) << empty.error();
  // The report takes its own time, so the expected text is built around the value it returned.
  const std::string generated = empty->generated_at;
  EXPECT_EQ(json::encode(*empty),
            R"({"generatedAt":")" + generated +
                R"(","clusterCount":0,"verdicts":[],"methodology":"Fixed rules review the findings already saved )"
                R"(on this device. Suggestions are advisory only: nothing is removed, changed, uploaded or )"
                R"(overruled.","localOnly":true,"autonomousRemediation":false,"remoteUpload":false,)"
                R"("llmInterface":"bounded_json_schema_stub"})");

  SecurityFinding f;
  f.id = "a";
  f.title = "t";
  f.objectKey = "k";
  f.severity = Severity::Critical;
  f.provenance.sourceKind = "vantrel";
  f.provenance.collectorId = "c";
  f.createdAt = "x";
  // The store file holds one JSON record per line, each ended by a newline.
  std::string bytes = json::encode(findings::PersistedSecurityFindingRecord{1, f}) + "\n";
  // The same finding is used again with a new id and key, which puts it in a second cluster.
  f.id = "b";
  f.objectKey = "j";
  bytes += json::encode(findings::PersistedSecurityFindingRecord{1, f}) + "\n";
  velk::testing::write_file(findings::security_findings_path(), bytes);
  auto r = panopticon_report();
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->cluster_count, 2u);
  // "k" was saved first but "j" comes first in the report, so the order is not that of the file.
  EXPECT_EQ(r->verdicts[0].object_key, "j");
  EXPECT_EQ(r->verdicts[1].object_key, "k");
  // Each advisory carries the report's time rather than one of its own.
  EXPECT_EQ(r->verdicts[1].generated_at, r->generated_at);
  // One "critical" finding from one check matches severity_stack alone, with its weight of 20.
  EXPECT_EQ(r->verdicts[1].confidence_score, 20u);

  // A folder in place of the file makes the store unreadable. The file has to go first, as a
  // folder cannot be created under a name already in use.
  std::filesystem::remove(findings::security_findings_path());
  std::filesystem::create_directory(findings::security_findings_path());
  auto failed = panopticon_report();
  ASSERT_FALSE(failed.ok());
  // The projection's error reaches the caller unchanged.
  EXPECT_EQ(failed.error(), project_sng().error());
}

TEST(PanopticonStatus, FixedDescriptionAndControllerExcerpt) {
  const std::string text = json::encode(panopticon_status());
  // Only the start and the end are compared, because the suspicion between them is a live value.
  // The last raw string needs the delimiter x: its text contains a closing parenthesis followed by
  // a quote, which would end a plain raw string early.
  EXPECT_TRUE(text.starts_with(
      R"({"name":"Activity review","role":"reviews recent findings on this device and suggests next steps; )"
      R"(advisory only","enabled":true,"localOnly":true,"heuristicPrimary":true,)"
      R"("llmInterface":"bounded_json_schema_stub","outboundLlm":false,"autonomousRemediation":false,)"
      R"("destroyEnabled":false,"stopPidEnabled":false,"remoteUpload":false,"verdictOverride":false,)"
      R"x("persistenceAuthority":"findings saved on this device (read only)","enigma":{"suspicion":)x"))
      << text;
  // The two closing braces show that these are the last keys of the inner object, and that this
  // object is the last entry of the status.
  EXPECT_NE(text.find(R"(,"halted":false,"running":false}})"), std::string::npos) << text;

  // A default record fixes the key order and shows that unset values are written as null, not left
  // out.
  PanopticonEnigma e;
  EXPECT_EQ(json::encode(e),
            R"({"suspicion":null,"activeNoise":0,"atavismProfile":null,"interrogationsInFlight":0,)"
            R"("dissolutionsSucceededLastHour":0,"dissolutionsFallbackLastHour":0,"executionerEnabled":false,)"
            R"("halted":false,"running":false})");
}

}  // namespace
}  // namespace velk::skarn
