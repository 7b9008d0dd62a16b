// Controlled-mode findings as pure functions, and the storing of report
// findings in a temporary store.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "quarantine/findings/security_finding_store.h"
#include "scanning/controlled/controlled_findings.h"
#include "velk/testing/scoped_env.h"
#include "velk/testing/temp_dir.h"

namespace velk::scanning::controlled {
namespace {

using engine::HouseholdReport;
using engine::RuleHit;
using namespace std::chrono;

// Sixty-four characters is the digest length that the finding id accepts; the shorter " abc "
// further down falls back to "unsigned".
const std::string kSha(64, 'a');
const std::string kTime = "2026-03-04T05:06:07+00:00";

// Builds a report with a fixed path and a model score of 0.25, which is why the expected detail
// texts read risk=0.25. The inspector keeps its default, and the expected signature notes depend
// on that.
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

TEST(ControlledFindings, FieldsFromTheReportTables) {
  struct Case {
    HouseholdReport r;
    Severity severity;
    Verdict verdict;
    Confidence confidence;
  };
  // The rows sit on the edges of the tables: a watch turns from Medium to High between scores 79
  // and 80, while a block is High at 79 and Critical at 100. "WATCH" and "Block" show that
  // severity and verdict ignore the case of the status. A report with no hits and status error has
  // InsufficientData as its confidence.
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

  // The first hit's rule name supplies both the title and the last part of the id, so the same
  // file with the same leading rule gives the same id at a later time.
  const SecurityFinding clean = report_finding(cases[0].r, kScanCollector, kTime);
  EXPECT_EQ(clean.title, "Vantrel no-tell");
  EXPECT_EQ(clean.id, "vantrel:" + kSha + ":no-tell");
  EXPECT_EQ(clean.detail,
            "/data/sample.bin \u2014 no-tell: nothing found (score=0, risk=0.25, vantrel_verdict=clean)");
}

// With several hits the detail lists them all in order, but title, rule and family come from the
// first one, so the order of the hits matters.
TEST(ControlledFindings, BlockWithOwnedIndicatorAndEicar) {
  HouseholdReport r = report("block", 100, {{"owned-indicator", "owner label"}, {"eicar-test", "test string"}});
  r.modelScore = 1.0;
  SecurityFinding f = report_finding(r, kScanCollector, kTime);
  EXPECT_EQ(f.severity, Severity::Critical);
  EXPECT_EQ(f.confidence, Confidence::Medium);
  EXPECT_EQ(f.title, "Vantrel owned-indicator");
  EXPECT_EQ(f.family, "owned-indicator");
  // Comparing the whole encoded text also pins the names and order of the fields, which a check of
  // single members would miss.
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

  // With the hits exchanged the test string leads, and its family is the fixed "EICAR" instead of
  // the rule name.
  std::swap(r.hits[0], r.hits[1]);
  f = report_finding(r, kScanCollector, kTime);
  EXPECT_EQ(f.family, "EICAR");
  EXPECT_EQ(f.title, "Vantrel eicar-test");
  EXPECT_EQ(f.provenance.rule, "eicar-test");
}

// Without hits the status takes the place of the rule in id and title. An empty digest gives
// "unsigned" in the id and no source id, and an empty inspector leaves out the signature note.
TEST(ControlledFindings, UnsignedAndHitlessReports) {
  HouseholdReport r = report("error", 0, {}, "");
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
  // 1,700,000,000 seconds after the epoch is 22:13:20 UTC on 14 November 2023. The fraction is
  // left out when zero and otherwise takes three, six or nine digits, the fewest that hold it: 120
  // ms gives .120 and 1 microsecond gives .000001.
  const auto base = system_clock::time_point(seconds(1'700'000'000));
  const std::pair<system_clock::duration, const char*> times[] = {
      {system_clock::duration::zero(), "2023-11-14T22:13:20+00:00"},
      {duration_cast<system_clock::duration>(milliseconds(120)), "2023-11-14T22:13:20.120+00:00"},
      {duration_cast<system_clock::duration>(microseconds(1)), "2023-11-14T22:13:20.000001+00:00"},
      {duration_cast<system_clock::duration>(nanoseconds(5)), "2023-11-14T22:13:20.000000005+00:00"},
  };
  for (const auto& [offset, text] : times) EXPECT_EQ(finding_time_text(base + offset), text);

  // The score is written with the fewest digits that read back as the same double and without an
  // exponent, so 1e-7 becomes 0.0000001 and 0.1 + 0.2 shows its rounding error.
  EXPECT_EQ(model_score_text(1.0), "1");
  EXPECT_EQ(model_score_text(0.25), "0.25");
  EXPECT_EQ(model_score_text(0.0), "0");
  EXPECT_EQ(model_score_text(1e-7), "0.0000001");
  EXPECT_EQ(model_score_text(0.1 + 0.2), "0.30000000000000004");
}

TEST(ControlledFindings, RemediationFindingFixedFields) {
  // The command serves as both collector id and rule. No digest is involved, so sourceId must be
  // absent from the text and not written as null.
  const SecurityFinding f = remediation_finding("i", "t", "d", "/k", kStallCommand, kTime);
  EXPECT_EQ(json::encode(f),
            "{\"id\":\"i\",\"title\":\"t\",\"detail\":\"d\",\"objectKey\":\"/k\",\"severity\":\"medium\","
            "\"confidence\":\"medium\",\"verdict\":\"suspicious\",\"provenance\":{\"sourceKind\":\"vantrel\","
            "\"collectorId\":\"vantrel_controlled_stall\",\"engine\":\"vantrel\",\"rule\":\"vantrel_controlled_stall\","
            "\"observedAt\":\"" + kTime + "\"},\"createdAt\":\"" + kTime +
                "\",\"family\":\"CVG5-REMEDIATION\",\"actionHint\":\"CVG-5 stall/restore evidence. destroy and "
                "stop_pid remain locked.\",\"signatureNote\":\"cvg5-remediation-lifecycle\"}");
}

// Points the findings store at a temporary folder for the length of one test. The variable's guard
// is declared after the folder and so is destroyed before it.
class StoredFindings : public ::testing::Test {
 protected:
  void SetUp() override { env.set("OSTEL_SECURITY_FINDINGS_ROOT", dir.path().string()); }
  velk::testing::TempDir dir;
  velk::testing::ScopedEnv env;
};

TEST_F(StoredFindings, CleanWithoutHitsIsSkippedAndARepeatStoresNothingNew) {
  // The first report is clean and has no hits, so it yields no finding and the results begin with
  // the second report. The last one is clean too, but its hit keeps it; its own digest gives it an
  // id of its own.
  const std::vector<HouseholdReport> reports = {report("clean", 0, {}), report("block", 90, {{"eicar-test", "d"}}),
                                                report("clean", 0, {{"no-tell", "d"}}, std::string(64, 'b'))};
  auto first = report_findings(reports, kScanCollector);
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_EQ(first->count, 2u);
  EXPECT_EQ(first->findings[0].title, "Vantrel eicar-test");
  EXPECT_EQ(first->findings[1].title, "Vantrel no-tell");

  // A repeat still answers with two findings, while the store keeps two entries in all, because
  // the ids do not contain the time.
  auto second = report_findings(reports, kScanCollector);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->count, 2u);
  auto load = findings::load_security_findings();
  ASSERT_TRUE(load.ok());
  ASSERT_EQ(load->loadedCount, 2u);
  // The stored copies keep their first time.
  EXPECT_EQ(load->findings[0].createdAt, first->findings[0].createdAt);
}

TEST_F(StoredFindings, AStoreFailureEndsTheCallWithItsText) {
  // The good report comes first so that the test can show what a failure at the second one leaves
  // behind: the first finding stays stored and is not rolled back.
  HouseholdReport bad = report("block", 90, {{"eicar-test", "d"}});
  bad.path = "  ";  // the objectKey the store refuses
  auto r = report_findings({report("watch", 40, {{"a", "b"}}), bad}, kScanCollector);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "SecurityFinding.objectKey must be non-empty");
  EXPECT_EQ(findings::load_security_findings()->loadedCount, 1u);
}

}  // namespace
}  // namespace velk::scanning::controlled
