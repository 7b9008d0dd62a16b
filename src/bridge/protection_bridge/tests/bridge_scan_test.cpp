/*
 * Tests the bridge's scanning from the pure helpers up to whole commands on real files. The helper
 * tests pin verdict encoding, detection records, threat hashes and severities. The fixture tests
 * then run single scans, persisted findings and batches, and compare the returned answer with what
 * is left behind: counters, engine records, vault, findings store and evidence log. Several of
 * them break one store on purpose to show which steps had already happened when the call failed.
 */
#include "bridge/protection_bridge/bridge_scan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "bridge/protection_bridge/path_scans.h"
#include "bridge/protection_bridge/tests/bridge_fixture.h"
#include "bridge/protection_bridge/vault_ops.h"
#include "quarantine/findings/security_finding_store.h"
#include "support/hash.h"
#include "velk/base/hex.h"

namespace velk::bridge {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// "sc-persist-" + decimal milliseconds + "-" + 8 lower-case hexadecimal digits.
bool is_persist_id(std::string_view id) {
  if (!id.starts_with("sc-persist-")) return false;
  // 11 is the length of the prefix just matched. Of "sc-persist-1700-0a1b2c3d" this leaves
  // "1700-0a1b2c3d", with the dash at 4 and 13 - 4 - 1 = 8 characters after it.
  id.remove_prefix(11);
  const auto dash = id.find('-');
  if (dash == 0 || dash == std::string_view::npos || id.size() - dash - 1 != 8) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    if (i == dash) continue;
    // Left of the first dash only decimal digits pass, right of it also a to f. A second dash
    // falls in the right part and fails there.
    const bool ok = i < dash ? (c >= '0' && c <= '9') : ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    if (!ok) return false;
  }
  return true;
}

// Whole JSON texts are compared, so member order and number format are pinned too. Only a clean
// outcome may execute; an inconclusive one carries its reason but a zero score, like a clean one.
TEST(BridgeVerdictFromOutcome, MapsTheThreeOutcomes) {
  const BridgeVerdict clean = bridge_verdict_from_outcome(ScanClean{});
  EXPECT_EQ(json::encode(clean), R"({"verdict":"allow","reason":"","score":0.0,"evidence":[],"mayExecute":true,"generation":0})");
  const BridgeVerdict block = bridge_verdict_from_outcome(ScanPrevention{"r", {"a", "b"}, 0.85f});
  EXPECT_EQ(json::encode(block),
            R"({"verdict":"block","reason":"r","score":0.85,"evidence":["a","b"],"mayExecute":false,"generation":0})");
  const BridgeVerdict unknown = bridge_verdict_from_outcome(ScanInconclusive{"why"});
  EXPECT_EQ(json::encode(unknown),
            R"({"verdict":"unknown","reason":"why","score":0.0,"evidence":[],"mayExecute":false,"generation":0})");
  // JSON has no NaN, so such a score has to come out as null for the text to stay valid.
  BridgeVerdict nan = bridge_verdict_from_outcome(ScanPrevention{"r", {}, std::nanf("")});
  EXPECT_THAT(json::encode(nan), HasSubstr(R"("score":null)"));
}

TEST(BridgeDetectionRecord, FirstEightEvidenceTextsAndTheWholePercentage) {
  // The percentage is cut, not rounded: 0.857 gives 85. Of the ten texts added below, e0 to e7 are
  // kept, and each hit repeats the verdict's reason as its detail.
  BridgeVerdict v = bridge_verdict_from_outcome(ScanPrevention{"reason", {}, 0.857f});
  for (int i = 0; i < 10; ++i) v.evidence.push_back("e" + std::to_string(i));
  const auto r = blocked_detection_record("/x/y/bad.exe", v, 123);
  EXPECT_EQ(r.path, "/x/y/bad.exe");
  EXPECT_EQ(r.fileName, "bad.exe");
  EXPECT_EQ(r.status, "block");
  EXPECT_EQ(r.inspector, "");
  ASSERT_EQ(r.hits.size(), 8u);
  EXPECT_EQ(r.hits[7].id, "e7");
  EXPECT_EQ(r.hits[7].detail, "reason");
  EXPECT_EQ(r.size, 123u);
  EXPECT_EQ(r.score, 85u);
  // A path that ends in a separator has no file name, so a fixed word takes its place.
  EXPECT_EQ(blocked_detection_record("/x/y/", v, 0).fileName, "threat");

  // The result stays within 32 bits whatever the score: negative values and NaN give 0, while 5e7
  // times 100 is 5000000000, above 4294967295, and stops at that maximum, as infinity does.
  const std::pair<float, std::uint32_t> pct[] = {{0.0f, 0},
                                                 {1.0f, 100},
                                                 {-0.5f, 0},
                                                 {std::nanf(""), 0},
                                                 {5e7f, 4294967295u},
                                                 {std::numeric_limits<float>::infinity(), 4294967295u}};
  for (auto [score, want] : pct) EXPECT_EQ(whole_percentage(score), want) << score;
}

// Text that already is a digest, 64 hexadecimal digits, is only lower-cased; anything else is
// hashed. The last case has the right length but one letter outside the digits, so it is hashed as
// well.
TEST(BridgeThreatHash, CanonicalForms) {
  const std::string upper(64, 'A');
  EXPECT_EQ(canonical_threat_hash(upper), std::string(64, 'a'));
  EXPECT_EQ(canonical_threat_hash("short"), to_hex(sha256("short")));
  EXPECT_EQ(canonical_threat_hash(std::string(63, 'a') + "g"), to_hex(sha256(std::string(63, 'a') + "g")));
}

// Quarantine is switched on here to show that an allow ignores it.
TEST_F(BridgeTest, CleanFileIsAllowedCountedAndLogged) {
  const std::string path = clean_file();
  auto r = bridge_scan_path(path, true);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(json::encode(*r), R"({"path":")" + path +
                                  R"(","verdict":"allow","reason":"","score":0.0,"evidence":[],"mayExecute":true,)"
                                  R"("quarantined":false,"quarantineId":null})");
  auto a = lock_bridge();
  ASSERT_TRUE(a.ok());
  EXPECT_EQ((*a)->counters.scans, 1u);
  EXPECT_EQ((*a)->counters.allows, 1u);
  const auto records = (*a)->amtso->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_FALSE(records[0].blocked);
  // An allowed file is recorded under the digest of a fixed label, not of its content, unlike a
  // blocked one.
  EXPECT_EQ(records[0].threat_hash, to_hex(sha256("labeled-clean-allow")));
  EXPECT_EQ(records[0].detection_stage, engine::DetectionStage::FastPathBloom);
  EXPECT_EQ(records[0].quarantine_status, engine::QuarantineState::Logged);
  EXPECT_EQ(records[0].cmdline, "av_bridge::scan_path");
  EXPECT_EQ(records[0].path, path);
  EXPECT_EQ(records[0].ppid, 0u);
}

// Without quarantine the block is still counted and recorded: the hash is that of the file's bytes
// and the state stays Pending, as nothing was moved.
TEST_F(BridgeTest, BlockWithoutAutoQuarantineLeavesTheFile) {
  const std::string path = eicar_file();
  auto r = bridge_scan_path(path, false);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->verdict, "block");
  EXPECT_FALSE(r->reason.empty());
  EXPECT_GT(r->score, 0.0f);
  EXPECT_FALSE(r->mayExecute);
  EXPECT_FALSE(r->quarantined);
  EXPECT_EQ(r->quarantineId, std::nullopt);
  EXPECT_TRUE(fs::exists(path));
  auto a = lock_bridge();
  ASSERT_TRUE(a.ok());
  EXPECT_EQ((*a)->counters.blocks, 1u);
  const auto records = (*a)->amtso->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records[0].blocked);
  EXPECT_EQ(records[0].threat_hash, to_hex(sha256(velk::testing::eicar())));
  EXPECT_EQ(records[0].detection_stage, engine::DetectionStage::StreamingYara);
  EXPECT_EQ(records[0].quarantine_status, engine::QuarantineState::Pending);
}

// Follows one item through the whole cycle. The id from the scan must find it in the vault list
// and again at restore, and the bytes must come back unchanged to the original path.
TEST_F(BridgeTest, AutoQuarantineMovesABlockIntoTheVaultAndRestoreBringsItBack) {
  const std::string path = eicar_file();
  auto r = bridge_scan_path(path, true);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(r->quarantined);
  ASSERT_TRUE(r->quarantineId.has_value());
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(counters().quarantines, 1u);

  auto listed = list_quarantine();
  ASSERT_TRUE(listed.ok()) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].id, *r->quarantineId);
  EXPECT_EQ((*listed)[0].original, path);
  EXPECT_EQ((*listed)[0].verdict, "block");
  EXPECT_EQ((*listed)[0].sha256, to_hex(sha256(velk::testing::eicar())));
  // The sample's id is only known at run time, so the encoding is checked at its start and its end
  // rather than as one text.
  EXPECT_THAT(json::encode((*listed)[0]), StartsWith(R"({"id":")" + *r->quarantineId + R"(","original":")"));
  EXPECT_THAT(json::encode((*listed)[0]), HasSubstr(R"(,"destroyed":false,"restoredTo":null})"));

  auto restored = restore_quarantine_item(*r->quarantineId);
  ASSERT_TRUE(restored.ok()) << restored.error();
  EXPECT_EQ(restored->restoredTo, path);
  EXPECT_EQ(velk::testing::read_file(path), velk::testing::eicar());
  EXPECT_THAT(velk::testing::read_file(evidence()),
              HasSubstr(R"("kind":"restore","summary":"id=)" + *r->quarantineId + " sha256=" +
                        to_hex(sha256(velk::testing::eicar())) + R"("})"));
  const BridgeCounters c = counters();
  EXPECT_EQ(c.restores, 1u);
  // One line for the whole cycle: the restore is logged, while the automatic quarantine before it
  // adds none.
  EXPECT_EQ(c.evidenceAppends, 1u);
  // The item has left the vault, so its id can be used for a restore only once.
  auto again = restore_quarantine_item(*r->quarantineId);
  ASSERT_FALSE(again.ok());
}

// A file that cannot be read is an answer, not an error: the call succeeds with unknown and a
// reason. It counts as unknown, but the engine's log gets no record even with quarantine switched
// on.
TEST_F(BridgeTest, UnknownIsNeverQuarantinedNorLogged) {
  auto r = bridge_scan_path((files() / "missing.bin").string(), true);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->verdict, "unknown");
  EXPECT_FALSE(r->reason.empty());
  EXPECT_EQ(r->score, 0.0f);
  EXPECT_FALSE(r->mayExecute);
  EXPECT_FALSE(r->quarantined);
  auto a = lock_bridge();
  ASSERT_TRUE(a.ok());
  EXPECT_EQ((*a)->counters.unknowns, 1u);
  EXPECT_TRUE((*a)->amtso->records().empty());
}

// The path guard limits only the move. The verdict is still block, but the file stays and the
// quarantine counter does not rise.
TEST_F(BridgeTest, AutoQuarantineSkipsProtectedPlaces) {
  const fs::path guarded = system_folder() / "eicar.com";
  velk::testing::write_file(guarded, velk::testing::eicar());
  auto r = bridge_scan_path(guarded.string(), true);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->verdict, "block");
  EXPECT_FALSE(r->quarantined);
  EXPECT_TRUE(fs::exists(guarded));
  EXPECT_EQ(counters().quarantines, 0u);

  // Reached through a link from an unprotected place, the real path decides.
  const fs::path link = files() / "link.com";
  fs::create_symlink(guarded, link);
  auto via = bridge_scan_path(link.string(), true);
  ASSERT_TRUE(via.ok()) << via.error();
  EXPECT_FALSE(via->quarantined);
  EXPECT_TRUE(fs::exists(guarded));
}

TEST_F(BridgeTest, VaultFailureFailsTheCallAfterTheVerdictWasCounted) {
  // The first access creates the bridge state while its folders are intact. Only then is the vault
  // folder swapped for a plain file, so the failure strikes the move into the vault and not the
  // set-up.
  ASSERT_TRUE(lock_bridge().ok());
  fs::remove_all(bridge() / "quarantine");
  velk::testing::write_file(bridge() / "quarantine", "not a folder");
  auto r = bridge_scan_path(eicar_file(), true);
  ASSERT_FALSE(r.ok());
  const BridgeCounters c = counters();
  // The verdict is counted before the move is tried, so the block remains although the caller gets
  // an error.
  EXPECT_EQ(c.blocks, 1u);
  EXPECT_EQ(c.quarantines, 0u);
}

// Once the lock is poisoned, each of the three entry points reports the same error instead of
// scanning. The reset in TearDown keeps this from reaching the next test.
TEST_F(BridgeTest, PoisonedLockFailsTheScans) {
  testing::poison_bridge_lock();
  EXPECT_EQ(bridge_scan_path(clean_file(), false).error(), "av_bridge lock poisoned");
  EXPECT_EQ(persist_finding(clean_file()).error(), "av_bridge lock poisoned");
  EXPECT_EQ(scan_paths_batch({clean_file()}, false).error(), "av_bridge lock poisoned");
}

TEST(PersistSeverity, FromTheScore) {
  const std::pair<float, const char*> cases[] = {{1.0f, "critical"}, {0.85f, "critical"}, {0.849f, "high"},
                                                 {0.6f, "high"},     {0.59f, "medium"},   {-1.0f, "medium"},
                                                 {std::nanf(""), "medium"}};
  for (auto [score, want] : cases) EXPECT_EQ(severity_for_score(score), want) << score;
}

// Checks one finding in three places: the answer, the store and the log. The id and the rule text
// must agree between them.
TEST_F(BridgeTest, PersistedBlockStoresItsFindingAndOneEvidenceLine) {
  const std::string path = eicar_file();
  auto r = persist_finding(path);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->verdict, "block");
  EXPECT_EQ(r->persisted, 1u);
  ASSERT_EQ(r->findingIds.size(), 1u);
  EXPECT_TRUE(is_persist_id(r->findingIds[0])) << r->findingIds[0];
  EXPECT_EQ(json::encode(*r), R"({"scanned":")" + path + R"(","verdict":"block","persisted":1,"findingIds":[")" +
                                  r->findingIds[0] + R"("]})");
  EXPECT_TRUE(fs::exists(path));  // persisting never quarantines

  auto stored = findings::load_security_findings();
  ASSERT_TRUE(stored.ok()) << stored.error();
  ASSERT_EQ(stored->findings.size(), 1u);
  const SecurityFinding& f = stored->findings[0];
  EXPECT_EQ(f.id, r->findingIds[0]);
  EXPECT_EQ(f.title, "vantrel-service-core indicator");
  EXPECT_EQ(f.objectKey, path);
  EXPECT_EQ(f.severity, Severity::Critical);
  EXPECT_EQ(f.confidence, Confidence::Medium);
  EXPECT_EQ(f.verdict, Verdict::Malicious);
  EXPECT_EQ(f.provenance.collectorId, "service_core");
  EXPECT_EQ(f.provenance.engine, "ServiceCore");
  // The score is written with two decimals; 1.00 lies above the 0.85 bound, which fits the
  // critical severity checked above.
  EXPECT_EQ(f.signatureNote, "gate_score=1.00");
  // The detail joins path, author and rule with dashes. A scan supplies no rule author, so the
  // placeholder stands in the middle.
  EXPECT_THAT(f.detail, StartsWith(path + " \u2014 Rule author: (not specified) \u2014 " + *f.provenance.rule));
  EXPECT_TRUE(is_evidence_time(f.createdAt)) << f.createdAt;

  const auto lines = evidence_lines(evidence());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].kind, "persist_finding");
  EXPECT_EQ(lines[0].summary, "path=" + path + " rule=" + *f.provenance.rule);
  const BridgeCounters c = counters();
  EXPECT_EQ(c.scans, 1u);
  EXPECT_EQ(c.blocks, 1u);
  EXPECT_EQ(c.evidenceAppends, 1u);
}

// An allow is a success with nothing persisted, and not even the log file comes into being.
TEST_F(BridgeTest, PersistOfAnAllowStoresNothing) {
  auto r = persist_finding(clean_file());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(json::encode(*r), R"({"scanned":")" + clean_file() + R"(","verdict":"allow","persisted":0,"findingIds":[]})");
  EXPECT_FALSE(fs::exists(evidence()));
}

TEST_F(BridgeTest, FindingStoreFailureFailsThePersist) {
  // A folder cannot be created below a regular file, so the store is sure to fail here.
  velk::testing::write_file(tmp_.path() / "findings-file", "x");
  env_.set("OSTEL_SECURITY_FINDINGS_ROOT", (tmp_.path() / "findings-file" / "below").string());
  auto r = persist_finding(eicar_file());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(counters().blocks, 1u);
  // The block was counted before the store was tried, but the evidence line comes after it and is
  // never reached.
  EXPECT_FALSE(fs::exists(evidence()));
}

// A batch takes at most 32 paths; the other eight of the 40 are not scanned, and the incomplete
// flag is what tells the caller. The set drops duplicates, so its size of 32 shows that ids stay
// distinct even for identical files handled in quick succession.
TEST_F(BridgeTest, BatchPersistsEveryBlockWithItsOwnIdAndSaysWhenPathsWereLeftOut) {
  std::vector<std::string> paths;
  for (int i = 0; i < 40; ++i) paths.push_back(eicar_file("e" + std::to_string(i) + ".com"));
  auto r = scan_paths_batch(paths, true);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->scanned, 32u);
  EXPECT_EQ(r->blocks, 32u);
  EXPECT_EQ(r->persisted, 32u);
  EXPECT_EQ(std::set<std::string>(r->findingIds.begin(), r->findingIds.end()).size(), 32u);
  EXPECT_TRUE(r->incomplete);
  auto stored = findings::load_security_findings();
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->findings.size(), 32u);
  EXPECT_THAT(json::encode(*r), StartsWith(R"({"scanned":32,"blocks":32,"unknowns":0,"allows":0,"persisted":32,"findingIds":[")"));
}

// Incomplete has a second cause besides the cut: a path that ends as unknown. An empty batch
// leaves nothing undone, so it is complete.
TEST_F(BridgeTest, BatchWithoutPersistAndItsIncompleteFlag) {
  auto plain = scan_paths_batch({clean_file(), eicar_file()}, false);
  ASSERT_TRUE(plain.ok()) << plain.error();
  EXPECT_EQ(json::encode(*plain),
            R"({"scanned":2,"blocks":1,"unknowns":0,"allows":1,"persisted":0,"findingIds":[],"incomplete":false})");
  EXPECT_TRUE(fs::exists(eicar_file()));

  auto with_unknown = scan_paths_batch({clean_file(), (files() / "missing").string()}, false);
  ASSERT_TRUE(with_unknown.ok());
  EXPECT_EQ(with_unknown->unknowns, 1u);
  EXPECT_TRUE(with_unknown->incomplete);

  auto empty = scan_paths_batch({}, true);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->scanned, 0u);
  EXPECT_FALSE(empty->incomplete);
}

}  // namespace
}  // namespace velk::bridge
