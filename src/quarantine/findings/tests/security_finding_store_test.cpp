// The findings store file: location, reading with rejected and duplicate
// lines, validation, and the append that rewrites the file.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "quarantine/findings/security_finding_store.h"
#include "velk/testing/child_process.h"
#include "velk/testing/files.h"
#include "velk/testing/scoped_env.h"
#include "velk/testing/temp_dir.h"

namespace velk::findings {
namespace {

namespace fs = std::filesystem;

// Fills every field that validation requires, so a test can spoil one field and know which check
// answers. Two calls with the same id give equal findings.
SecurityFinding sample(std::string id) {
  SecurityFinding f;
  f.id = std::move(id);
  f.title = "Vantrel eicar-test";
  f.detail = "d";
  f.objectKey = "/x/y";
  f.severity = Severity::High;
  f.confidence = Confidence::Medium;
  f.verdict = Verdict::Malicious;
  f.provenance.sourceKind = "vantrel";
  f.provenance.collectorId = "vantrel_controlled_scan";
  f.createdAt = "2026-01-02T03:04:05+00:00";
  return f;
}

using velk::testing::read_file;
using velk::testing::write_file;

// The exact line the store writes for a finding, line feed included, which lets the tests compare
// whole files byte for byte.
std::string line_of(const SecurityFinding& f) {
  return json::encode(PersistedSecurityFindingRecord{1, f}) + "\n";
}

TEST(PersistedSecurityFindingRecord, LineRecordReading) {
  const std::string finding = json::encode(sample("f-1"));
  const std::pair<std::string, std::string> cases[] = {
      {R"({"finding":)" + finding + "}", "missing field `schemaVersion`"},
      {R"({"schemaVersion":1,"schemaVersion":1,"finding":)" + finding + "}", "duplicate field `schemaVersion`"},
      {"[1]", "invalid length 1, expected struct PersistedSecurityFindingRecord with 2 elements"},
      {"null", "invalid type: null, expected struct PersistedSecurityFindingRecord"},
  };
  // "[1]" fails by its length because the array form is accepted but needs both values, while null
  // is no form of the record at all.
  for (const auto& [json_text, expected] : cases) {
    auto r = json::decode_text<PersistedSecurityFindingRecord>(json_text);
    ASSERT_FALSE(r.ok()) << json_text;
    EXPECT_EQ(r.error(), expected) << json_text;
  }
  // another version decodes; refusing it is the store's business
  auto v2 = json::decode_text<PersistedSecurityFindingRecord>(R"({"schemaVersion":2,"finding":)" + finding + "}");
  ASSERT_TRUE(v2.ok()) << v2.error();
  EXPECT_EQ(v2->schemaVersion, 2u);
  // The array form goes by position: 1 becomes schemaVersion and the object after it the finding.
  auto positional = json::decode_text<PersistedSecurityFindingRecord>("[1," + finding + "]");
  ASSERT_TRUE(positional.ok()) << positional.error();
  EXPECT_EQ(positional->finding, sample("f-1"));
}

class FindingStore : public ::testing::Test {
 protected:
  // The root is a folder that does not exist yet, so the tests also show that asking for the store
  // path creates it.
  void SetUp() override { env.set("OSTEL_SECURITY_FINDINGS_ROOT", (dir.path() / "store").string()); }
  // Puts `bytes` where the store keeps its file.
  void seed(const std::string& bytes) const { write_file(security_findings_path(), bytes); }
  // Built without security_findings_path(), so it checks the location independently and creates
  // nothing.
  fs::path file() const { return dir.path() / "store" / "findings.jsonl"; }
  velk::testing::TempDir dir;
  velk::testing::ScopedEnv env;
};

TEST_F(FindingStore, MissingFileLoadsEmptyAndTheFileLivesInTheRootFolder) {
  EXPECT_EQ(security_findings_path(), file());
  // Holds because the call to security_findings_path() above has already created the folder;
  // fs::is_directory itself only looks.
  EXPECT_TRUE(fs::is_directory(dir.path() / "store"));
  auto load = load_security_findings();
  ASSERT_TRUE(load.ok()) << load.error();
  EXPECT_TRUE(load->findings.empty());
  EXPECT_EQ(load->loadedCount, 0u);
  EXPECT_EQ(load->rejectedCount, 0u);
  EXPECT_EQ(load->storePath, file().string());
}

TEST_F(FindingStore, BadLinesAreCountedAndRepeatedIdsSkipped) {
  SecurityFinding first = sample("a");
  SecurityFinding again = sample("a");
  again.title = "later copy";
  std::string v2 = line_of(sample("b"));
  // 17 is the length of the replaced text: 15 for the quoted name, one for the colon and one for
  // the digit.
  v2.replace(v2.find("\"schemaVersion\":1"), 17, "\"schemaVersion\":2");
  std::string no_provenance =
      R"({"schemaVersion":1,"finding":{"id":"c","title":"t","detail":"d","objectKey":"k","severity":"low",)"
      R"("confidence":"low","verdict":"unknown","createdAt":"x"}})"
      "\n";
  // Five lines, of which one is accepted. The blank line, the version 2 record and the finding
  // without provenance make the three rejections; the second "a" is neither loaded nor counted.
  seed(line_of(first) + "   \r\n" + v2 + no_provenance + line_of(again));

  auto load = load_security_findings();
  ASSERT_TRUE(load.ok()) << load.error();
  ASSERT_EQ(load->findings.size(), 1u);
  EXPECT_EQ(load->findings[0], first);
  EXPECT_EQ(load->loadedCount, 1u);
  EXPECT_EQ(load->rejectedCount, 3u);

  // The next append drops the rejected and repeated lines.
  ASSERT_TRUE(append_security_finding(sample("d")).ok());
  // The stored "a" is the first copy, not the one titled "later copy", and the new finding comes
  // last.
  EXPECT_EQ(read_file(file()), line_of(first) + line_of(sample("d")));
}

TEST_F(FindingStore, AppendWritesCompactLinesAndKeepsTheFileForAKnownId) {
  SecurityFinding f = sample("vantrel:unsigned:error");
  // The rule and the family are left unset by sample(); setting them here puts them in the
  // expected text below.
  f.provenance.rule = "r";
  f.family = "EICAR";
  ASSERT_TRUE(append_security_finding(f).ok());
  const std::string once = read_file(file());
  EXPECT_EQ(once,
            R"({"schemaVersion":1,"finding":{"id":"vantrel:unsigned:error","title":"Vantrel eicar-test","detail":"d",)"
            R"("objectKey":"/x/y","severity":"high","confidence":"medium","verdict":"malicious",)"
            R"("provenance":{"sourceKind":"vantrel","collectorId":"vantrel_controlled_scan","rule":"r"},)"
            R"("createdAt":"2026-01-02T03:04:05+00:00","family":"EICAR"}})"
            "\n");
  // Same id, other content: the append reports success but the stored finding stays as it was, so
  // an append cannot update a finding.
  SecurityFinding changed = f;
  changed.detail = "something else";
  ASSERT_TRUE(append_security_finding(changed).ok());
  EXPECT_EQ(read_file(file()), once);
  EXPECT_FALSE(fs::exists(file().string() + ".tmp"));
}

TEST_F(FindingStore, ValidationRefusesBlankRequiredFields) {
  struct Case {
    // Lambdas without captures convert to this plain function pointer, so each case can carry its
    // own change.
    void (*spoil)(SecurityFinding&);
    const char* text;
  };
  const Case cases[] = {
      {[](SecurityFinding& f) { f.id = ""; }, "SecurityFinding.id must be non-empty"},
      {[](SecurityFinding& f) { f.title = "   "; }, "SecurityFinding.title must be non-empty"},
      {[](SecurityFinding& f) { f.objectKey = "\t"; }, "SecurityFinding.objectKey must be non-empty"},
      {[](SecurityFinding& f) { f.createdAt = ""; }, "SecurityFinding.createdAt must be non-empty"},
      {[](SecurityFinding& f) { f.provenance.collectorId = ""; },
       "SecurityFinding.provenance sourceKind/collectorId required"},
      {[](SecurityFinding& f) { f.provenance.sourceKind = " "; },
       "SecurityFinding.provenance sourceKind/collectorId required"},
  };
  for (const Case& c : cases) {
    // A fresh finding for each case keeps exactly one field blank, so the error text names that
    // field and not one spoiled earlier.
    SecurityFinding f = sample("v");
    c.spoil(f);
    auto r = append_security_finding(f);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), c.text);
  }
  // Every append above failed in validation, which comes before any access to the store, so no
  // file was written.
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(FindingStore, ALineThatIsNotUtf8IsRejectedLikeAnyBadLine) {
  // Neither 0xff nor 0xfe can occur in UTF-8. The line is one rejection and does not stop the
  // reading, so "b" after it still loads.
  seed(line_of(sample("a")) + "\xff\xfe\n" + line_of(sample("b")));
  auto load = load_security_findings();
  ASSERT_TRUE(load.ok()) << load.error();
  EXPECT_EQ(load->loadedCount, 2u);
  EXPECT_EQ(load->rejectedCount, 1u);
  ASSERT_TRUE(append_security_finding(sample("c")).ok());
  EXPECT_EQ(read_file(file()), line_of(sample("a")) + line_of(sample("b")) + line_of(sample("c")));
}

TEST_F(FindingStore, ARewriteKeepsTheLinesItDropsBesideTheStore) {
  std::string v2 = line_of(sample("b"));
  v2.replace(v2.find("\"schemaVersion\":1"), 17, "\"schemaVersion\":2");
  // Takes off the line feed so that "\r\n" can end this line below. The store splits at the line
  // feed alone, which leaves the carriage return as part of the kept line.
  v2.pop_back();
  // 0xc3 opens a two-byte UTF-8 sequence, but 0x28 is no continuation byte. The spaces around it
  // show that the line is kept untrimmed.
  const std::string bad_bytes = "  {\"x\":\xc3\x28}  ";
  // Six lines: "a", the version 2 record, a blank one, the bad bytes, "not json" and "a" again.
  // Four are rejected, and three of those have content to keep.
  seed(line_of(sample("a")) + v2 + "\r\n\n" + bad_bytes + "\nnot json\n" + line_of(sample("a")));
  const fs::path aside = rejected_findings_path();
  EXPECT_EQ(aside, dir.path() / "store" / "findings.jsonl.rejected");

  ASSERT_TRUE(append_security_finding(sample("c")).ok());
  EXPECT_EQ(read_file(file()), line_of(sample("a")) + line_of(sample("c")));
  // Byte for byte (a carriage return included); the blank line and the
  // repeated id carry nothing to keep.
  EXPECT_EQ(read_file(aside), v2 + "\r\n" + bad_bytes + "\nnot json\n");

  // A later rewrite of a clean store adds nothing; new bad lines are added after the old.
  ASSERT_TRUE(append_security_finding(sample("d")).ok());
  // Appends a bad line straight to the file, past the store, so the next append finds exactly one
  // line to set aside.
  write_file(file(), read_file(file()) + "junk\n");
  ASSERT_TRUE(append_security_finding(sample("e")).ok());
  EXPECT_EQ(read_file(aside), v2 + "\r\n" + bad_bytes + "\nnot json\njunk\n");
}

TEST_F(FindingStore, ClearingDeletesTheFileAndTwiceSucceeds) {
  ASSERT_TRUE(append_security_finding(sample("a")).ok());
  // The second clear below runs with no file left and must still succeed.
  ASSERT_TRUE(clear_security_findings().ok());
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_TRUE(clear_security_findings().ok());
  // Only the findings file is removed; the folder stays, and the lock file has its place there
  // too.
  EXPECT_TRUE(fs::is_directory(dir.path() / "store"));
}

// Four children append 100 findings each under ids from "p0-0" to "p3-99". No id repeats, so the
// store must end with 400; a smaller count would mean that one process rewrote the file from a
// stale read.
TEST_F(FindingStore, AppendsFromSeveralProcessesKeepEveryFinding) {
  std::vector<pid_t> children;
  for (int i = 0; i < 4; ++i) {
    // The children need the OSTEL_SECURITY_FINDINGS_ROOT set by SetUp, or they would append to
    // another store.
    velk::testing::ChildStart start{VELK_FINDINGS_APPENDER_PATH, {"p" + std::to_string(i), "100"},
                                    velk::testing::environment_without({}), {}, {}, {}};
    children.push_back(velk::testing::start_child(start));
    ASSERT_GT(children.back(), 0);
  }
  // An exit code of 0 means that none of the child's appends failed, a wait for the lock that ran
  // out included.
  for (pid_t pid : children) EXPECT_EQ(velk::testing::wait_child(pid, std::chrono::minutes(4)), 0);
  auto load = load_security_findings();
  ASSERT_TRUE(load.ok()) << load.error();
  EXPECT_EQ(load->loadedCount, 400u);
  EXPECT_EQ(load->rejectedCount, 0u);
}

}  // namespace
}  // namespace velk::findings
