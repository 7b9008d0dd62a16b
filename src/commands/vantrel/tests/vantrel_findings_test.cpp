// Controlled-mode findings and the risk model as pure functions, and the
// storing of report findings in a temporary store.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "quarantine/findings/security_finding_store.h"
#include "commands/vantrel/controlled_risk.h"
#include "commands/vantrel/vantrel_findings.h"
#include "velk/testing/scoped_env.h"
#include "velk/testing/temp_dir.h"

namespace velk::commands::vantrel {
namespace {

using engine::HouseholdReport;
using engine::RuleHit;
using namespace std::chrono;

// Sixty-four characters is the length of a SHA-256 digest in hex, so findings made from it carry
// the digest in their id instead of "unsigned".
const std::string kSha(64, 'a');
const std::string kTime = "2026-03-04T05:06:07+00:00";

// Fixes the path and a model score of 0.25, which is where "risk=0.25" in the expected detail
// texts comes from. Tests that need another value set it on the returned report.
HouseholdReport report(std::string status, std::uint32_t score, std::vector<RuleHit> hits, std::string sha = kSha) {
  HouseholdReport r;
  r.path = "/data/sample.bin";
  r.sha256 = std::move(sha);
  r.status = std::move(status);
  r.score = score;
  r.hits = std::move(hits);
  r.modelScore = 0.25;
  return r;
}

// Each row pairs a status and score with the severity, verdict and confidence they must give. The
// rows "WATCH" and "Block" show that severity and verdict ignore letter case, while confidence is
// Low for "Block" at 100 and Medium for "block" at 79.
TEST(ControlledFindings, FieldsFromTheReportTables) {
  struct Case {
    HouseholdReport r;
    Severity severity;
    Verdict verdict;
    Confidence confidence;
  };
  // The two watch rows sit on either side of a step: 79 gives Medium and 80 gives High. A block is
  // already High at 79. The error row has no hits, which gives InsufficientData.
  const Case cases[] = {
      {report("clean", 0, {{"no-tell", "nothing found"}}), Severity::Info, Verdict::Benign, Confidence::Low},
      {report("watch", 79, {{"x", "y"}}), Severity::Medium, Verdict::Suspicious, Confidence::Low},
      {report("WATCH", 80, {{"x", "y"}}), Severity::High, Verdict::Suspicious, Confidence::Low},
      {report("block", 79, {{"x", "y"}}), Severity::High, Verdict::Malicious, Confidence::Medium},
      {report("Block", 100, {{"x", "y"}}), Severity::Critical, Verdict::Malicious, Confidence::Low},
      {report("skipped", 0, {{"x", "y"}}), Severity::Low, Verdict::Unknown, Confidence::Low},
      {report("error", 0, {}), Severity::Low, Verdict::Unknown, Confidence::InsufficientData},
  };
  for (const Case& c : cases) {
    const SecurityFinding f = report_finding(c.r, kScanCollector, kTime);
    EXPECT_EQ(f.severity, c.severity) << c.r.status << " " << c.r.score;
    EXPECT_EQ(f.verdict, c.verdict) << c.r.status;
    EXPECT_EQ(f.confidence, c.confidence) << c.r.status;
  }

  // A clean report that has a hit still makes a finding, and its title and id end in the rule's
  // name rather than in the status.
  const SecurityFinding clean = report_finding(cases[0].r, kScanCollector, kTime);
  EXPECT_EQ(clean.title, "Vantrel no-tell");
  EXPECT_EQ(clean.id, "vantrel:" + kSha + ":no-tell");
  EXPECT_EQ(clean.detail,
            "/data/sample.bin \u2014 no-tell: nothing found (score=0, risk=0.25, vantrel_verdict=clean)");
}

TEST(ControlledFindings, BlockWithOwnedIndicatorAndEicar) {
  // The order of the hits matters: the first one supplies title, id, family and rule, while the
  // detail lists both, joined by "; ".
  HouseholdReport r = report("block", 100, {{"owned-indicator", "owner label"}, {"eicar-test", "test string"}});
  r.modelScore = 1.0;
  SecurityFinding f = report_finding(r, kScanCollector, kTime);
  EXPECT_EQ(f.severity, Severity::Critical);
  EXPECT_EQ(f.confidence, Confidence::Medium);
  EXPECT_EQ(f.title, "Vantrel owned-indicator");
  EXPECT_EQ(f.family, "owned-indicator");
  // Comparing the whole encoded text fixes member names and their order as well as the values. The
  // model score of 1.0 must appear as "risk=1".
  EXPECT_EQ(json::encode(f),
            "{\"id\":\"vantrel:" + kSha +
                ":owned-indicator\",\"title\":\"Vantrel owned-indicator\",\"detail\":\"/data/sample.bin \u2014 "
                "owned-indicator: owner label; eicar-test: test string (score=100, risk=1, vantrel_verdict=block)\","
                "\"objectKey\":\"/data/sample.bin\",\"severity\":\"critical\",\"confidence\":\"medium\","
                "\"verdict\":\"malicious\",\"provenance\":{\"sourceKind\":\"vantrel\",\"collectorId\":"
                "\"vantrel_controlled_scan\",\"sourceId\":\"" +
                kSha + "\",\"engine\":\"vantrel\",\"rule\":\"owned-indicator\",\"observedAt\":\"" + kTime +
                "\"},\"createdAt\":\"" + kTime +
                "\",\"family\":\"owned-indicator\",\"actionHint\":\"Review. CVG-6 proves this host OS only. destroy "
                "and stop_pid remain locked.\",\"signatureNote\":\"vantrel architecture=linear-brain\"}");

  // With the hits swapped, title and rule follow the new first hit. The family does not copy the
  // rule name here: eicar-test maps to "EICAR", whereas owned-indicator kept its own name above.
  std::swap(r.hits[0], r.hits[1]);
  f = report_finding(r, kScanCollector, kTime);
  EXPECT_EQ(f.family, "EICAR");
  EXPECT_EQ(f.title, "Vantrel eicar-test");
  EXPECT_EQ(f.provenance.rule, "eicar-test");
}

// Without a hit the status takes the rule's place in title and id, and without a digest "unsigned"
// takes the digest's place. The optional members must then be absent, not empty strings.
TEST(ControlledFindings, UnsignedAndHitlessReports) {
  HouseholdReport r = report("error", 0, {}, "");
  // An empty inspector is what leaves signatureNote out.
  r.inspector = "";
  const SecurityFinding f = report_finding(r, kWatchCollector, kTime);
  EXPECT_EQ(f.id, "vantrel:unsigned:error");
  EXPECT_EQ(f.title, "Vantrel error");
  EXPECT_EQ(f.detail, "/data/sample.bin \u2014 no rule hits (score=0, risk=0.25, vantrel_verdict=error)");
  EXPECT_FALSE(f.provenance.sourceId.has_value());
  EXPECT_FALSE(f.provenance.rule.has_value());
  EXPECT_FALSE(f.family.has_value());
  EXPECT_FALSE(f.signatureNote.has_value());
  EXPECT_EQ(f.provenance.collectorId, "vantrel_controlled_watch");

  // A digest of another length is not used in the id; the trimmed text is
  // still the source id.
  const SecurityFinding short_sha = report_finding(report("watch", 10, {}, " abc "), kScanCollector, kTime);
  EXPECT_EQ(short_sha.id, "vantrel:unsigned:watch");
  EXPECT_EQ(short_sha.provenance.sourceId, "abc");
}

TEST(ControlledFindings, TimeTextAndModelScoreText) {
  // This base falls on a whole second, 22:13:20 UTC, so each offset below is the entire fraction
  // that gets printed.
  const auto base = system_clock::time_point(seconds(1'700'000'000));
  // The fraction has no digits, three, six or nine, whichever is the shortest group that loses
  // nothing: 120 ms gives .120 and 1 us gives .000001. The last row needs a clock that counts
  // nanoseconds, as libstdc++'s system_clock does; a coarser one would cut 5 ns to zero.
  const std::pair<system_clock::duration, const char*> times[] = {
      {system_clock::duration::zero(), "2023-11-14T22:13:20+00:00"},
      {duration_cast<system_clock::duration>(milliseconds(120)), "2023-11-14T22:13:20.120+00:00"},
      {duration_cast<system_clock::duration>(microseconds(1)), "2023-11-14T22:13:20.000001+00:00"},
      {duration_cast<system_clock::duration>(nanoseconds(5)), "2023-11-14T22:13:20.000000005+00:00"},
  };
  for (const auto& [offset, text] : times) EXPECT_EQ(finding_time_text(base + offset), text);

  // The text is the shortest decimal that reads back as the same double, never in exponent form:
  // 1e-7 is written out in full, and 0.1 + 0.2 keeps the digits that tell it from 0.3.
  EXPECT_EQ(model_score_text(1.0), "1");
  EXPECT_EQ(model_score_text(0.25), "0.25");
  EXPECT_EQ(model_score_text(0.0), "0");
  EXPECT_EQ(model_score_text(1e-7), "0.0000001");
  EXPECT_EQ(model_score_text(0.1 + 0.2), "0.30000000000000004");
}

// The command name passed in serves as both collectorId and rule. There is no digest to name, so
// sourceId is missing from the encoded provenance.
TEST(ControlledFindings, RemediationFindingFixedFields) {
  const SecurityFinding f = remediation_finding("i", "t", "d", "/k", kStallCommand, kTime);
  EXPECT_EQ(json::encode(f),
            "{\"id\":\"i\",\"title\":\"t\",\"detail\":\"d\",\"objectKey\":\"/k\",\"severity\":\"medium\","
            "\"confidence\":\"medium\",\"verdict\":\"suspicious\",\"provenance\":{\"sourceKind\":\"vantrel\","
            "\"collectorId\":\"vantrel_controlled_stall\",\"engine\":\"vantrel\",\"rule\":\"vantrel_controlled_stall\","
            "\"observedAt\":\"" + kTime + "\"},\"createdAt\":\"" + kTime +
                "\",\"family\":\"CVG5-REMEDIATION\",\"actionHint\":\"CVG-5 stall/restore evidence. destroy and "
                "stop_pid remain locked.\",\"signatureNote\":\"cvg5-remediation-lifecycle\"}");
}

// Points the findings store at a fresh directory for each test, so that counts start from zero.
// The member order matters: env is destroyed before dir, while the directory still exists.
class StoredFindings : public ::testing::Test {
 protected:
  void SetUp() override { env.set("OSTEL_SECURITY_FINDINGS_ROOT", dir.path().string()); }
  velk::testing::TempDir dir;
  velk::testing::ScopedEnv env;
};

TEST_F(StoredFindings, CleanWithoutHitsIsSkippedAndARepeatStoresNothingNew) {
  // Three reports give two findings, because the first is clean and has no hits. The third is
  // clean too but has a hit, and its own digest keeps its id apart from that of the second.
  const std::vector<HouseholdReport> reports = {report("clean", 0, {}), report("block", 90, {{"eicar-test", "d"}}),
                                                report("clean", 0, {{"no-tell", "d"}}, std::string(64, 'b'))};
  auto first = report_findings(reports, kScanCollector);
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_EQ(first->count, 2u);
  EXPECT_EQ(first->findings[0].title, "Vantrel eicar-test");
  EXPECT_EQ(first->findings[1].title, "Vantrel no-tell");

  // The repeat still answers with two findings, but the store must hold two afterwards, not four.
  auto second = report_findings(reports, kScanCollector);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->count, 2u);
  auto load = findings::load_security_findings();
  ASSERT_TRUE(load.ok());
  ASSERT_EQ(load->loadedCount, 2u);
  // The stored copies keep their first time.
  EXPECT_EQ(load->findings[0].createdAt, first->findings[0].createdAt);
}

// Findings are stored one by one, with no rollback: the watch report ahead of the bad one stays in
// the store, hence the count of 1 at the end.
TEST_F(StoredFindings, AStoreFailureEndsTheCallWithItsText) {
  HouseholdReport bad = report("block", 90, {{"eicar-test", "d"}});
  bad.path = "  ";  // the objectKey the store refuses
  auto r = report_findings({report("watch", 40, {{"a", "b"}}), bad}, kScanCollector);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "SecurityFinding.objectKey must be non-empty");
  EXPECT_EQ(findings::load_security_findings()->loadedCount, 1u);
}

TEST(RiskModel, EmptyFileAndNeighbourVotes) {
  const engine::FeatureSample empty = measure_content(0, {});
  const FeatureVector x = engine::linear_feature_vector(empty);
  EXPECT_EQ(x, (FeatureVector{0, 0, 0, 0, 0, 0, 0, 1}));
  // With no neighbours there is no vote, and the zero features leave a logistic of -1.4: 1 / (1 +
  // e^1.4) = 1 / 5.055, about 0.198.
  const double risk = model_risk(x, {});
  EXPECT_DOUBLE_EQ(risk, 1.0 / (1.0 + std::exp(1.4)));
  EXPECT_NEAR(risk, 0.198, 0.0005);

  // Samples at distance 0, all malicious: exactly +0.8.
  engine::LabelledSample same;
  same.malicious = true;
  // The vote is divided by the sum of the weights, so two identical samples count as much as one:
  // -1.4 + 0.8 = -0.6, a risk of about 0.354.
  EXPECT_DOUBLE_EQ(model_risk(x, {same, same}), 1.0 / (1.0 + std::exp(1.4 - 0.8)));
  // One benign neighbour at distance 0 and one malicious far away: the
  // kernel weights the vote.
  engine::LabelledSample benign;
  engine::LabelledSample far;
  far.malicious = true;
  far.printableRatio = 1.0;  // last feature 0: distance 1
  // The weight at distance 1 is e^-4, about 0.018, against 1 at distance 0. The vote is then (-0.8
  // + 0.0147) / 1.0183, about -0.771, and the risk falls to about 0.102.
  const double k = std::exp(-4.0);
  EXPECT_DOUBLE_EQ(model_risk(x, {benign, far}), 1.0 / (1.0 + std::exp(1.4 - (-0.8 + 0.8 * k) / (1.0 + k))));
}

TEST(RiskModel, MeasuresOfText) {
  const std::string text = "abab\n";
  // Of five bytes, a and b make up 2/5 each and the newline 1/5, so the entropy is about 1.522
  // bits. The ratio of 1.0 shows that a newline counts as printable.
  const auto f = measure_content(5, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  EXPECT_DOUBLE_EQ(f.printableRatio, 1.0);
  EXPECT_NEAR(f.entropy, -(2 * 0.4 * std::log2(0.4) + 0.2 * std::log2(0.2)), 1e-12);
  EXPECT_FALSE(f.isPe || f.isElf || f.hotSection || f.rwxSection);
  // The length is given because the text begins with a NUL byte, at which the plain constructor
  // would stop and leave an empty string.
  const std::string bin("\x00\x01\xff", 3);
  EXPECT_DOUBLE_EQ(measure_content(3, std::span(reinterpret_cast<const std::uint8_t*>(bin.data()), 3)).printableRatio,
                   0.0);
}

TEST(RiskModel, BothRaisesInOrder) {
  struct Case {
    const char* status;
    std::uint32_t score;
    bool tells;
    double risk;
    std::uint32_t score_after;
    const char* status_after;
  };
  // In the first row the tells add 40 and the risk 25, giving 65. In the second 40 + 40 reaches
  // 80, where the risk adds nothing more. 79 + 25 is cut to 100. A risk of 0.71 changes nothing,
  // 0.72 does. "Clean" gains its 40 points but keeps its status, since only the exact "clean"
  // becomes "watch".
  const Case cases[] = {
      {"clean", 0, true, 0.9, 65, "watch"},  {"clean", 40, true, 0.9, 80, "watch"},
      {"clean", 30, false, 0.9, 55, "watch"}, {"block", 85, true, 0.99, 85, "block"},
      {"clean", 10, false, 0.71, 10, "clean"}, {"watch", 79, false, 0.72, 100, "watch"},
      {"Clean", 0, true, 0.0, 40, "Clean"},
  };
  for (const Case& c : cases) {
    HouseholdReport r;
    r.status = c.status;
    r.score = c.score;
    // The tells must be applied before the risk: the other way round the second row would go 40,
    // 65, 105 and miss the expected 80.
    apply_score_raises(r, c.tells, c.risk);
    EXPECT_EQ(r.score, c.score_after) << c.status << " " << c.score;
    EXPECT_EQ(r.status, c.status_after) << c.status << " " << c.score;
  }
}

}  // namespace
}  // namespace velk::commands::vantrel
