/*
 * Runs the lab evidence calls against a bridge folder and compares three views of each: the
 * returned record, the files on disk, and the evidence log with its counters. Scans made through
 * the bridge supply the records to export, and enrolling a fixture's digest forces the blocked
 * case. Several expected counts depend on the order of calls, because each export and each pack
 * adds one line to the log.
 */
#include "bridge/lab_evidence/lab_exports.h"

#include <gtest/gtest.h>

#include "../../protection_bridge/tests/bridge_fixture.h"
#include "bridge/protection_bridge/bridge_scan.h"
#include "bridge/protection_bridge/vault_ops.h"
#include "support/hash.h"
#include "velk/base/json/parse.h"

namespace velk::bridge {
namespace {

using velk::testing::read_file;

using LabExports = BridgeTest;

TEST_F(LabExports, ExportHoldsExactlyTheLoggedRecordsAndReplacesTheLastOne) {
  // Three old lines are planted so that an append, or a write that skipped an empty export, would
  // show up in the file.
  velk::testing::write_file(bridge() / "amtso-lab-export.jsonl", "stale\nstale\nstale\n");
  auto empty = amtso_lab_export_write();
  ASSERT_TRUE(empty.ok()) << empty.error();
  EXPECT_EQ(empty->events, 0u);
  EXPECT_EQ(read_file(bridge() / "amtso-lab-export.jsonl"), "");

  // One clean and one EICAR scan give two records, one allowed and one blocked, which the counts
  // below rely on.
  ASSERT_TRUE(bridge_scan_path(clean_file(), false).ok());
  ASSERT_TRUE(bridge_scan_path(eicar_file(), false).ok());
  auto two = amtso_lab_export_write();
  ASSERT_TRUE(two.ok()) << two.error();
  EXPECT_EQ(two->events, 2u);
  EXPECT_EQ(two->blocks, 1u);
  EXPECT_EQ(two->allows, 1u);
  EXPECT_EQ(two->path, (bridge() / "amtso-lab-export.jsonl").string());
  // The run id belongs to the bridge state and not to a single export, so both exports carry the
  // same one.
  EXPECT_EQ(two->testRunId, empty->testRunId);
  const std::string text = read_file(two->path);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  EXPECT_NE(text.find("\"test_run_id\":\"" + two->testRunId + "\""), std::string::npos) << text;

  const auto lines = evidence_lines(evidence());
  // One line from each export. The two scans in between add none, so the append counter is 2 as
  // well.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].kind, "amtso_export");
  EXPECT_EQ(lines[1].summary, "events=2 path=" + two->path);
  EXPECT_EQ(counters().evidenceAppends, 2u);
}

TEST_F(LabExports, CleanFixturesAllowAndABlockedOneFailsLeavingThemOnDisk) {
  auto ok = lab_clean_fp_run();
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->samples, 3u);
  // Either verdict is acceptable for a clean fixture; only a block is a failure.
  EXPECT_EQ(ok->allows + ok->unknowns, 3u);
  EXPECT_EQ(ok->blocks, 0u);
  // The length is passed because the data begins with a zero byte, which would end a plain C
  // string at once.
  EXPECT_EQ(read_file(bridge() / "lab-clean" / "clean-c.bin"), std::string("\0\1\2\3\4\5\6\7", 8));
  EXPECT_EQ(counters().scans, 3u);

  // Enrols the digest of the exact bytes of clean-b.txt, so the next run must block that one
  // fixture.
  ASSERT_TRUE(enrol_known_bad_digest(sha256_hex("benign fixture for FP matrix")).ok());
  auto bad = lab_clean_fp_run();
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "lab clean FP failure: 1 Block on labeled-clean samples");
  EXPECT_EQ(read_file(bridge() / "lab-clean" / "clean-b.txt"), "benign fixture for FP matrix");
  const BridgeCounters c = counters();
  // Three scans from each run: the failing run doesn't stop at the blocked fixture.
  EXPECT_EQ(c.scans, 6u);
  EXPECT_EQ(c.blocks, 1u);
}

TEST_F(LabExports, DigestStreamsTheBridgeLogOrTheEmptyDigestWhenThereIsNone) {
  auto none = evidence_digest_compute();
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_EQ(none->path, evidence().string());
  EXPECT_EQ(none->bytes, 0u);
  // The SHA-256 of empty input, given when no log exists yet.
  EXPECT_EQ(none->sha256Hex, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(none->appends, 0u);

  ASSERT_TRUE(amtso_lab_export_write().ok());
  const std::string log = read_file(evidence());
  auto some = evidence_digest_compute();
  ASSERT_TRUE(some.ok());
  EXPECT_EQ(some->bytes, log.size());
  EXPECT_EQ(some->sha256Hex, sha256_hex(log));
  // The export above made the single append. Taking a digest adds none.
  EXPECT_EQ(some->appends, 1u);
  EXPECT_EQ(read_file(evidence()), log);  // writes nothing
}

TEST_F(LabExports, PackIsTwoSpaceIndentedWithTenMembersInOrder) {
  auto r = export_lab_evidence_pack();
  ASSERT_TRUE(r.ok()) << r.error();
  const std::string text = read_file(r->path);
  EXPECT_EQ(r->bytes, text.size());
  EXPECT_EQ(r->sha256Hex, sha256_hex(text));
  EXPECT_TRUE(text.starts_with("{\n  \"generatedAt\": \"")) << text.substr(0, 40);
  // The document ends at its closing brace, with no newline after it.
  EXPECT_EQ(text.back(), '}');
  // Four spaces mean a member two levels deep, and an empty array stays on one line.
  EXPECT_NE(text.find("\n    \"roots\": [],\n"), std::string::npos);
  auto v = json::parse(text);
  ASSERT_TRUE(v.ok());
  std::vector<std::string> keys;
  for (const auto& m : v->as_object()) keys.push_back(m.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"generatedAt", "amtso", "protectionMatrix", "engineHealth", "labCleanFp",
                                            "evidenceDigest", "helperProtocol", "fanotifyLoop", "serviceWatch",
                                            "honesty"}));
  EXPECT_EQ(r->files, (std::vector<std::string>{r->path, (bridge() / "amtso-lab-export.jsonl").string(),
                                                evidence().string()}));
  // The digest was taken after the export's line and before the pack's own, so it shows 1 while
  // the final counter below is 2.
  EXPECT_EQ(v->find("evidenceDigest")->find("appends")->as_uint(), 1u);
  const auto lines = evidence_lines(evidence());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].kind, "amtso_export");
  EXPECT_EQ(lines[1].kind, "lab_evidence_pack");
  EXPECT_EQ(lines[1].summary, "bytes=" + std::to_string(r->bytes) + " sha256=" + r->sha256Hex);
  EXPECT_EQ(counters().evidenceAppends, 2u);
}

}  // namespace
}  // namespace velk::bridge
