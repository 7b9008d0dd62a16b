// The findings clustering view: grouping by exact key, the cluster lists and
// counts, the signal order, the written form, and reading the store.
#include "skarn/sng/sng.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "quarantine/findings/security_finding_store.h"
#include "velk/testing/files.h"

namespace velk::skarn {
namespace {

namespace fs = std::filesystem;
using Words = std::vector<std::string>;

// Engine, rule, source id and observation time stay unset, so a test that needs one sets it on the
// returned finding.
SecurityFinding finding(std::string id, std::string key, Severity sev = Severity::Low,
                        std::string kind = "vantrel", std::string collector = "vantrel_scan") {
  SecurityFinding f;
  f.id = std::move(id);
  f.title = "t";
  f.objectKey = std::move(key);
  f.severity = sev;
  f.confidence = Confidence::Medium;
  f.verdict = Verdict::Suspicious;
  f.provenance.sourceKind = std::move(kind);
  f.provenance.collectorId = std::move(collector);
  f.createdAt = "2026-01-02T03:04:05+00:00";
  return f;
}

// One line of the store file, newline included, so that several results can be joined into a whole
// file.
std::string store_line(const SecurityFinding& f) {
  return json::encode(findings::PersistedSecurityFindingRecord{1, f}) + "\n";
}

// Five findings go in out of order under three keys, two of which differ only in letter case. f3
// alone gets an engine, another verdict and another confidence, which lets the checks below tell a
// list gathered from all signals from one taken from the first signal.
TEST(SngProjection, GroupsByExactKeyAndSummarisesEachCluster) {
  SecurityFinding engine_one = finding("f3", "C:\\Tools\\a.exe", Severity::High, "vantrel", "vantrel_scan");
  engine_one.provenance.engine = "vantrel";
  engine_one.verdict = Verdict::Malicious;
  engine_one.confidence = Confidence::InsufficientData;
  std::vector<SecurityFinding> in = {
      finding("f9", "c:\\tools\\a.exe"),  // differs from the next keys only in case
      engine_one,
      finding("f1", "C:\\Tools\\a.exe", Severity::Low, "vantrel", "vantrel_scan"),
      finding("f5", "C:\\Tools\\a.exe", Severity::High, "persistence", "vantrel_scan"),
      finding("f0", "zz-last-key"),
  };
  // The counts 5 and 2 are passed by hand: project_findings carries them over and does not derive
  // them from the vector, which has no trace of rejected records.
  const SngProjection p = project_findings(in, 5, 2, "2026-03-04T05:06:07+00:00");

  EXPECT_EQ(p.loaded_finding_count, 5u);
  EXPECT_EQ(p.rejected_store_record_count, 2u);
  EXPECT_EQ(p.signal_count, 5u);
  ASSERT_EQ(p.cluster_count, 3u);
  ASSERT_EQ(p.clusters.size(), 3u);
  EXPECT_EQ(p.clusters[0].object_key, "C:\\Tools\\a.exe");  // the upper-case key sorts first
  EXPECT_EQ(p.clusters[1].object_key, "c:\\tools\\a.exe");
  EXPECT_EQ(p.clusters[2].object_key, "zz-last-key");

  // signals by finding id: the first belongs to the last cluster
  Words order;
  for (const SngSignal& s : p.signals) order.push_back(s.signal_id);
  EXPECT_EQ(order, (Words{"sng:f0", "sng:f1", "sng:f3", "sng:f5", "sng:f9"}));

  const SngCluster& c = p.clusters[0];
  // They went in as f3, f1, f5, so this order comes from the sort by finding id and not from the
  // input.
  EXPECT_EQ(c.finding_ids, (Words{"f1", "f3", "f5"}));
  EXPECT_EQ(c.signal_ids, (Words{"sng:f1", "sng:f3", "sng:f5"}));
  EXPECT_EQ(c.signal_count, 3u);
  // two signals from one kind and collector count once, the same collector
  // under another kind once more
  EXPECT_EQ(c.source_diversity_count, 2u);
  EXPECT_EQ(c.source_kinds, (Words{"persistence", "vantrel"}));
  EXPECT_EQ(c.collector_ids, (Words{"vantrel_scan"}));
  // Three signals but one word: f1 and f5 have no engine and add nothing, not even an empty text.
  EXPECT_EQ(c.engines, (Words{"vantrel"}));
  // words sorted as text, each once: "low", "high", "high" give "high", "low"
  EXPECT_EQ(c.observed_severities, (Words{"high", "low"}));
  // f3 gives "insufficient_data" and the other two "medium", which is listed once.
  EXPECT_EQ(c.observed_confidences, (Words{"insufficient_data", "medium"}));
  EXPECT_EQ(c.observed_verdicts, (Words{"malicious", "suspicious"}));
  EXPECT_EQ(c.explanation,
            "3 canonical signal(s) share exact object_key C:\\Tools\\a.exe; grouping is exact-key only; no fuzzy "
            "correlation; no verdict promotion.");
  EXPECT_TRUE(p.clusters[1].engines.empty());
}

// Runs through every listed enum value under one key. With five findings and i % 4, the last one
// wraps to index 0 and repeats Confidence::High and Verdict::Benign, so the lists also have a
// repeat to drop.
TEST(SngProjection, EveryWordSortsAsText) {
  std::vector<SecurityFinding> in;
  const Severity sevs[] = {Severity::Info, Severity::Low, Severity::Medium, Severity::High, Severity::Critical};
  const Confidence confs[] = {Confidence::High, Confidence::Medium, Confidence::Low, Confidence::InsufficientData};
  const Verdict verdicts[] = {Verdict::Benign, Verdict::Suspicious, Verdict::Malicious, Verdict::Unknown};
  for (int i = 0; i < 5; ++i) {
    SecurityFinding f = finding("f" + std::to_string(i), "k", sevs[i]);
    f.confidence = confs[i % 4];
    f.verdict = verdicts[i % 4];
    in.push_back(f);
  }
  const SngProjection p = project_findings(in, 5, 0, "t");
  ASSERT_EQ(p.clusters.size(), 1u);
  // Alphabetical order, not rank: "info" stands between "high" and "low", and "medium" comes last.
  EXPECT_EQ(p.clusters[0].observed_severities, (Words{"critical", "high", "info", "low", "medium"}));
  EXPECT_EQ(p.clusters[0].observed_confidences, (Words{"high", "insufficient_data", "low", "medium"}));
  EXPECT_EQ(p.clusters[0].observed_verdicts, (Words{"benign", "malicious", "suspicious", "unknown"}));
}

// Pins the JSON text itself. One finding sets a rule but no source id, engine or observation time,
// so the nullable fields are seen both with a text and as null.
TEST(SngProjection, WrittenFormKeepsKeyOrderAndWritesAbsentTextsAsNull) {
  SecurityFinding f = finding("a", "k", Severity::Critical);
  f.confidence = Confidence::InsufficientData;
  f.verdict = Verdict::Unknown;
  f.provenance.rule = "r1";
  // The whole string is compared, so adding, renaming or reordering a field in a RecordShape fails
  // here. The cluster's empty engines list is written as [], unlike the signal's absent engine,
  // which is null.
  EXPECT_EQ(json::encode(project_findings({f}, 1, 0, "T")),
            R"({"generatedAt":"T","loadedFindingCount":1,"rejectedStoreRecordCount":0,"signalCount":1,)"
            R"("clusterCount":1,"clusters":[{"objectKey":"k","signalIds":["sng:a"],"findingIds":["a"],)"
            R"("sourceKinds":["vantrel"],"collectorIds":["vantrel_scan"],"engines":[],)"
            R"("observedSeverities":["critical"],"observedConfidences":["insufficient_data"],)"
            R"("observedVerdicts":["unknown"],"signalCount":1,"sourceDiversityCount":1,)"
            R"("explanation":"1 canonical signal(s) share exact object_key k; grouping is exact-key only; )"
            R"(no fuzzy correlation; no verdict promotion."}],"signals":[{"signalId":"sng:a","findingId":"a",)"
            R"("objectKey":"k","severity":"critical","confidence":"insufficient_data","verdict":"unknown",)"
            R"("sourceKind":"vantrel","collectorId":"vantrel_scan","sourceId":null,"engine":null,"rule":"r1",)"
            R"("observedAt":null,"createdAt":"2026-01-02T03:04:05+00:00"}],)"
            R"("methodology":"Deterministic read-only projection of trusted canonical SecurityFinding records, )"
            R"(grouped by exact object_key; no fuzzy correlation, verdict promotion, remote upload, persistence )"
            R"(ownership or autonomous remediation.","localOnly":true,"persistenceAuthority":"SecurityFinding store",)"
            R"("autonomousRemediation":false,"remoteUpload":false})");
  // A default-constructed status is the complete description, so this also pins the member
  // defaults.
  EXPECT_EQ(json::encode(SngStatus{}),
            R"({"name":"SNG","role":"local deterministic security-signal coordination and fusion","enabled":true,)"
            R"("localOnly":true,"persistentStoreOwned":false,"autonomousRemediation":false,"destroyEnabled":false,)"
            R"("stopPidEnabled":false,"remoteUpload":false})");
}

// The three steps use the same store path and depend on their order: no file yet, then a file with
// good and bad lines, then something at that path that cannot be read as a file.
TEST(SngProjection, ReadsTheStoreAndLeavesItAsItWas) {
  // missing store: empty, no failure
  auto empty = project_sng();
  ASSERT_TRUE(empty.ok()) << empty.error();
  EXPECT_EQ(empty->loaded_finding_count, 0u);
  EXPECT_EQ(empty->cluster_count, 0u);
  EXPECT_TRUE(empty->clusters.empty());
  EXPECT_TRUE(empty->signals.empty());
  // The time is stamped even when there is nothing to project. Its value comes from the clock, so
  // only its presence is checked.
  EXPECT_FALSE(empty->generated_at.empty());

  // rejected lines only count; they never become signals
  const std::string bytes = store_line(finding("b", "k")) + "\n" + "{not json\n" + store_line(finding("a", "k"));
  // Four lines: finding b, an empty line, broken JSON, finding a. Two load and two are rejected,
  // so the empty line counts as rejected too.
  velk::testing::write_file(findings::security_findings_path(), bytes);
  auto p = project_sng();
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(p->loaded_finding_count, 2u);
  EXPECT_EQ(p->rejected_store_record_count, 2u);
  ASSERT_EQ(p->clusters.size(), 1u);
  // The store holds b before a; the projection puts them in id order.
  EXPECT_EQ(p->clusters[0].finding_ids, (Words{"a", "b"}));
  // Compared byte for byte: the rejected lines are still there and b still precedes a, so
  // projecting neither cleans nor reorders the file.
  EXPECT_EQ(velk::testing::read_file(findings::security_findings_path()), bytes);

  // a store that cannot be read fails with the store's own text
  fs::remove(findings::security_findings_path());
  // A folder in place of the file makes the read fail without relying on permissions, which a
  // privileged user could bypass. The file has to be removed first because both use the same name.
  fs::create_directory(findings::security_findings_path());
  auto failed = project_sng();
  ASSERT_FALSE(failed.ok());
  // Loads again to get the expected text, so the test holds project_sng to passing the error on
  // unchanged without fixing its wording.
  EXPECT_EQ(failed.error(), findings::load_security_findings().error());
}

}  // namespace
}  // namespace velk::skarn
