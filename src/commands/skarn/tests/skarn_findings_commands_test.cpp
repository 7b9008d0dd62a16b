// The findings clustering view and the advisory report end to end through
// velk-invoke, over a findings store in the test's own profile.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "quarantine/findings/security_finding_store.h"
#include "velk/base/json/parse.h"
#include "velk/testing/child_process.h"
#include "velk/testing/files.h"
#include "velk/testing/invoke_fixture.h"
#include "velk/testing/temp_dir.h"

namespace {

using velk::json::Value;

constexpr const char* kPowerShell = "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe";

// Fields without a parameter are the same in each finding, so differences in grouping or score
// come from the arguments alone.
velk::SecurityFinding finding(std::string id, std::string key, velk::Severity sev, velk::Verdict verdict,
                              std::string kind, std::string collector) {
  velk::SecurityFinding f;
  f.id = std::move(id);
  f.title = "t";
  f.objectKey = std::move(key);
  f.severity = sev;
  f.confidence = velk::Confidence::High;
  f.verdict = verdict;
  f.provenance.sourceKind = std::move(kind);
  f.provenance.collectorId = std::move(collector);
  f.createdAt = "2026-01-02T03:04:05+00:00";
  return f;
}

class SkarnFindingsCommands : public velk::testing::InvokeTest {
 protected:
  // The whole answer line: {"resolved": ...} or {"rejected": ...}.
  Value invoke(const std::string& name) const { return answer({name, "{}"}); }
  // Writes the store as one JSON record per line. It must run before invoke, because the child
  // process reads the file when it answers.
  void seed(const std::vector<velk::SecurityFinding>& findings) {
    std::string bytes;
    for (const auto& f : findings) bytes += velk::json::encode(velk::findings::PersistedSecurityFindingRecord{1, f}) + "\n";
    velk::testing::write_file(velk::findings::security_findings_path(), bytes);
  }
};

// Keeps the list's order, so comparisons also pin the order of the ids.
std::vector<std::string> strings_of(const Value& list) {
  std::vector<std::string> out;
  for (const Value& v : list.as_array()) out.push_back(v.as_string());
  return out;
}

TEST_F(SkarnFindingsCommands, SnapshotGroupsByExactKeyAndTheReportScoresEachCluster) {
  using velk::Severity;
  using velk::Verdict;
  // Five findings make three clusters. f1 and f2 share a key, f4 and f5 share the PowerShell path,
  // and f3 stands alone because its key differs from f1's in letter case and keys are not folded.
  seed({
      finding("f1", "C:\\Tools\\x.exe", Severity::High, Verdict::Malicious, "persistence", "persist_audit"),
      finding("f2", "C:\\Tools\\x.exe", Severity::Critical, Verdict::Suspicious, "vantrel", "vantrel_scan"),
      finding("f3", "c:\\tools\\x.exe", Severity::Critical, Verdict::Malicious, "persistence", "persist_audit"),
      finding("f4", kPowerShell, Severity::High, Verdict::Unknown, "vantrel", "vantrel_scan"),
      finding("f5", kPowerShell, Severity::Low, Verdict::Unknown, "behaviour", "launch_watch"),
  });

  const Value snap = invoke("skarn_sng_snapshot");
  const Value* p = snap.find("resolved");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->find("loadedFindingCount")->as_uint(), 5u);
  EXPECT_EQ(p->find("clusterCount")->as_uint(), 3u);
  const auto& clusters = p->find("clusters")->as_array();
  ASSERT_EQ(clusters.size(), 3u);
  // The clusters do not come in the order of the store: f3's is last, although f3 was written
  // before f4 and f5.
  EXPECT_EQ(clusters[0].find("objectKey")->as_string(), "C:\\Tools\\x.exe");
  EXPECT_EQ(strings_of(*clusters[0].find("findingIds")), (std::vector<std::string>{"f1", "f2"}));
  EXPECT_EQ(clusters[1].find("objectKey")->as_string(), kPowerShell);
  EXPECT_EQ(clusters[2].find("objectKey")->as_string(), "c:\\tools\\x.exe");
  EXPECT_EQ(strings_of(*clusters[2].find("findingIds")), (std::vector<std::string>{"f3"}));

  // Works on the same store as the snapshot, so its three verdicts answer to the three clusters:
  // index 0 is the f1 and f2 pair, index 1 the PowerShell path.
  const Value report = invoke("skarn_panopticon_interrogate");
  const Value* r = report.find("resolved");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->find("clusterCount")->as_uint(), 3u);
  const auto& verdicts = r->find("verdicts")->as_array();
  ASSERT_EQ(verdicts.size(), 3u);
  // all four rules with high and critical: 130, reported as 100, with the local answer
  const Value& all = verdicts[0];
  EXPECT_EQ(all.find("heuristicHits")->as_array().size(), 4u);
  EXPECT_EQ(all.find("confidenceScore")->as_uint(), 100u);
  ASSERT_TRUE(all.find("llm")->is_object());
  // The local answer carries the capped score too, not the raw 130.
  EXPECT_EQ(all.find("llm")->find("confidenceScore")->as_uint(), 100u);
  EXPECT_EQ(all.find("recommendedAction")->as_string(), "review_existing_sng_finding");
  // the PowerShell program's path: hits, but the local answer is refused
  const Value& ps = verdicts[1];
  EXPECT_EQ(ps.find("heuristicHits")->as_array().size(), 3u);
  // A refused local answer is null and does not lower the result: the score of 75 from the rules
  // stands, and the explanation repeats it.
  EXPECT_TRUE(ps.find("llm")->is_null());
  EXPECT_EQ(ps.find("confidenceScore")->as_uint(), 75u);
  EXPECT_EQ(ps.find("explanation")->as_string(), "Score 75 from fixed rules. Advisory only: earlier results are not changed.");
  // The verdict bears the report's own time, so both have to come from one clock reading.
  EXPECT_EQ(ps.find("generatedAt")->as_string(), r->find("generatedAt")->as_string());

  EXPECT_EQ(invoke("skarn_sng_status").find("resolved")->find("name")->as_string(), "SNG");
  const Value status = invoke("skarn_panopticon_status");
  EXPECT_EQ(status.find("resolved")->find("name")->as_string(), "Activity review");
  // The activity review's status nests the enigma status, which reports nothing running in this
  // profile.
  EXPECT_FALSE(status.find("resolved")->find("enigma")->find("running")->as_bool());
}

TEST_F(SkarnFindingsCommands, AStoreThatCannotBeReadRejectsWithItsText) {
  // Puts a directory where the store file belongs. The path then exists but can't be read as a
  // file, which gives a read error and not the case of a store that is simply absent.
  std::filesystem::create_directories(velk::findings::security_findings_path());
  // The expected text comes from the same loader, run in the test process against the same path,
  // so the wording may change without breaking this test.
  const std::string text = velk::findings::load_security_findings().error();
  for (const char* name : {"skarn_sng_snapshot", "skarn_panopticon_interrogate"}) {
    const Value a = invoke(name);
    // A failed read must reject the call; an empty resolved result would look like a store without
    // findings.
    ASSERT_NE(a.find("rejected"), nullptr) << name;
    EXPECT_EQ(a.find("rejected")->as_string(), text) << name;
  }
}

}  // namespace
