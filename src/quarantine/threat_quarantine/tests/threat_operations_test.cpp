// The threat pages' operations: quarantine with its ledger entry, the list
// of threat and set items, and restores of a folder or one item.
#include "quarantine/threat_quarantine/threat_operations.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <velk/platform/facility.h>

#include "fake_clock.h"
#include "fake_process_identity.h"
#include "quarantine/evidence_ledger/evidence_ledger.h"
#include "quarantine/sets/sets.h"
#include "quarantine/threat_quarantine/threat_manifest.h"
#include "scanning/rules/rules.h"
#include "velk/base/scoped_override.h"
#include "velk/removal/confirm.h"
#include "velk/testing/files.h"
#include "velk/testing/scoped_env.h"
#include "velk/testing/temp_dir.h"

namespace velk::quarantine {
namespace {

namespace fs = std::filesystem;
using velk::testing::read_file;
using velk::testing::write_file;

// Fixed so that folder names can be written out in the tests: this instant gives the id
// 20250105T141502Z.
const auto kAt = std::chrono::system_clock::time_point(std::chrono::milliseconds(1736086502250));

// Gives each test its own folder tree, environment, executable path and clock, so that operations
// run for real on disk without touching the user's quarantine or ledgers.
class ThreatOperations : public ::testing::Test {
 protected:
  void SetUp() override {
    // The rules folder is placed beside this pretended executable, so the operations meet a known
    // rule set and not whatever is installed on the machine.
    identity_.executable = tmp_ / "bin" / "ostel";
    write_file(tmp_ / "bin" / "yara-rules" / "marker.yar",
               "rule Velk_Threat_Marker { strings: $a = \"velk-threat-marker\" condition: $a }\n");
    // Each root that the operations may write to is pointed below the temporary folder.
    env_.set("OSTEL_QUARANTINE_ROOT", root().string());
    env_.set("LOCALAPPDATA", (tmp_ / "local").string());
    env_.set("VELK_REMOVAL_STATE", (tmp_ / "removal").string());
    env_.set("VELK_SCAN_EXT_DIR", (tmp_ / "scan-ext").string());
    env_.set("OSTEL_LEDGER_ROOT", (tmp_ / "ledger").string());
    env_.set("OSTEL_EVIDENCE_LEDGER_ROOT", (tmp_ / "evidence").string());
    // Cleared so that a value inherited from the calling shell cannot take part in choosing the
    // root.
    env_.unset("OSTEL_AV_QUARANTINE_ROOT");
    fs::create_directories(data());
    // Reset here and in TearDown because the slot outlives a single test; rules loaded from one
    // test's folder must not carry over into the next.
    velk::testing::reset_rules_slot();
  }
  void TearDown() override { velk::testing::reset_rules_slot(); }
  fs::path root() const { return tmp_ / "Quarantine"; }
  fs::path data() const { return tmp_ / "data"; }
  // The content includes the name, so a restore that mixed up two files would show when the
  // content is read back.
  std::string file(const std::string& name) {
    write_file(data() / name, "content of " + name);
    return (data() / name).string();
  }
  // Loads the ledger again on each call, so a test sees the entries written up to that moment.
  std::vector<evidence::EvidenceLedgerEntry> ledger() {
    return evidence::load_evidence_ledger(evidence::evidence_ledger_path());
  }

  // Order matters: members are destroyed in reverse, so each override goes before the fake it
  // refers to, and the temporary folder goes last.
  velk::testing::TempDir tmp_;
  velk::testing::ScopedEnv env_;
  platform::testing::FakeProcessIdentity identity_;
  ScopedOverride<platform::ProcessIdentity> use_identity_{identity_};
  platform::testing::FakeClock clock_{kAt};
  platform::ScopedOverride<platform::Clock> use_clock_{clock_};
};

TEST_F(ThreatOperations, QuarantineRecordsItsDecisionAndRefusesAnEmptyList) {
  // An empty request is refused before anything is recorded: it has no quarantine id and leaves no
  // ledger entry.
  const QuarantineActionResult empty = threat_quarantine_run({});
  EXPECT_EQ(empty, (QuarantineActionResult{false, "No paths provided.",
                                           "Quarantine requires an explicit path list from the UI.",
                                           "threat_quarantine", std::nullopt}));
  EXPECT_TRUE(ledger().empty());

  const std::string a = file("a.txt"), c = file("c.txt");
  // One refused path does not fail the request. The refused one still uses up index 001, which is
  // why c.txt is stored as 002_c.txt.
  const QuarantineActionResult r = threat_quarantine_run({a, "/etc/hostname", c});
  EXPECT_TRUE(r.ok);
  const fs::path folder = root() / "20250105T141502Z";
  const std::string lines = "MOVED: " + a + " \u2192 " + (folder / "000_a.txt").string() +
                            "\nREFUSED (SIP/system): /etc/hostname\nMOVED: " + c + " \u2192 " +
                            (folder / "002_c.txt").string();
  // The note about the ledger is added after the item lines. The snapshot stored in the entry
  // itself, checked below, holds the item lines without that note.
  ASSERT_TRUE(r.detail.starts_with(lines + "\n\n--- Evidence Ledger ---\nrecorded entryId=ev-")) << r.detail;
  EXPECT_TRUE(r.detail.ends_with("-1"));
  const auto entries = ledger();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].body.event, evidence::EvidenceLedgerEvent::RemediateQuarantined);
  EXPECT_EQ(entries[0].body.quarantineId, "20250105T141502Z");
  EXPECT_EQ(entries[0].body.quarantineOk, true);
  // All three requested paths are recorded, including the refused one, while moved_items counts
  // only the two that moved.
  EXPECT_EQ(entries[0].body.evidenceSnapshot, "threat_quarantine quarantine_id=20250105T141502Z ok=true moved_items=2"
                                              "\npaths=" + a + " | /etc/hostname | " + c + "\ndetail=" + lines);
  EXPECT_EQ(entries[0].body.rulesetVersion, "2026.07.1");

  // The same second again: a second listed folder.
  const std::string d = file("d.txt");
  // Moves the time from .250 to .350, still within the same second, so the plain id is already
  // taken and the folder gets the suffix -2.
  clock_.advance(std::chrono::milliseconds(100));
  EXPECT_EQ(threat_quarantine_run({d}).quarantineId, "20250105T141502Z-2");
  const auto rows = threat_list_quarantine_run();
  // Rows are items, not folders: d.txt from the second folder, then the two from the first.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].originalPath, d);  // newest first
  EXPECT_EQ(rows[0].quarantineId, "20250105T141502Z-2");
  EXPECT_EQ(rows[0].quarantinedPath, (root() / "20250105T141502Z-2" / "000_d.txt").string());
}

TEST_F(ThreatOperations, ListHoldsSetItemsToo) {
  const std::string s = file("s.txt");
  const ReclaimResult set = quarantine_batch_move({s}, "test", "why");
  ASSERT_TRUE(set.ok);
  // Makes the threat item clearly newer; with equal times the expected order would not be settled
  // by age.
  clock_.advance(std::chrono::seconds(5));
  const std::string t = file("t.txt");
  ASSERT_TRUE(threat_quarantine_run({t}).ok);
  const auto rows = threat_list_quarantine_run();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].originalPath, t);
  EXPECT_EQ(rows[1].originalPath, s);
  // A set item carries its batch id in the same field that holds the folder id of a threat item.
  EXPECT_EQ(rows[1].quarantineId, *set.batchId);
}

TEST_F(ThreatOperations, RestoreTakesRestoredEntriesOutAndRecordsARestore) {
  const std::string a = file("a.txt"), b = file("b.txt");
  const auto q = threat_quarantine_run({a, b});
  ASSERT_TRUE(q.ok);
  const std::string id = *q.quarantineId;

  // One item, then (a name of spaces) the rest of the folder.
  const QuarantineActionResult one = threat_restore_run(id, std::nullopt, std::string("001_b.txt"));
  // Restoring by stored name touches that item alone; a.txt stays in quarantine.
  EXPECT_TRUE(one.ok) << one.detail;
  EXPECT_EQ(one.summary, "Restored 1 item.");
  EXPECT_TRUE(one.detail.starts_with("RESTORED: " + b + " \u2190 ")) << one.detail;
  EXPECT_EQ(read_file(b), "content of b.txt");
  // The restored entry has left the manifest on disk, so a later restore of the whole folder does
  // not try it again.
  auto m = parse_threat_manifest(read_file(root() / id / "manifest.json"));
  ASSERT_TRUE(m.ok());
  ASSERT_EQ(m->entries.size(), 1u);
  EXPECT_EQ(m->entries[0].quarantinedName, "000_a.txt");

  write_file(a, "someone else");  // a's place is taken
  // An item name of nothing but spaces is treated as no name, so this asks for everything left,
  // which is a.txt.
  const QuarantineActionResult rest = threat_restore_run(id, std::nullopt, std::string("   "));
  // An occupied original path is not overwritten: the restore fails and the quarantined copy
  // remains for another attempt.
  EXPECT_FALSE(rest.ok);
  EXPECT_TRUE(rest.detail.starts_with("Could not restore a.txt. The item was kept safely in quarantine.")) << rest.detail;
  EXPECT_TRUE(rest.summary.starts_with("Restored 0 items. " + a + " could not be put back")) << rest.summary;
  // With the path free again, the same request succeeds, which shows that the failed attempt lost
  // nothing.
  fs::remove(a);
  const QuarantineActionResult last = threat_restore_run(id, std::nullopt, std::nullopt);
  EXPECT_TRUE(last.ok) << last.detail;
  EXPECT_EQ(read_file(a), "content of a.txt");
  // The manifest file remains after the last item has gone, with an empty list.
  EXPECT_TRUE(parse_threat_manifest(read_file(root() / id / "manifest.json"))->entries.empty());

  const auto entries = ledger();
  // One quarantine and three restores, the failed one included. Index 1 is the single item, 2 the
  // blocked attempt and 3 the last restore.
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[1].body.event, evidence::EvidenceLedgerEvent::Restore);
  EXPECT_EQ(entries[1].body.restoredPaths, std::vector<std::string>{b});
  EXPECT_EQ(entries[1].body.refusalReason, std::nullopt);
  EXPECT_TRUE(entries[2].body.refusalReason.has_value());
  EXPECT_EQ(entries[2].body.quarantineOk, false);

  // Nothing left: restores nothing, still recorded.
  const QuarantineActionResult none = threat_restore_run(id, std::nullopt, std::nullopt);
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(none.summary, "Restored 0 items.");
  // With nothing left to restore, the reason is present but empty, unlike the successful restore
  // above, which has no reason at all.
  EXPECT_EQ(ledger().back().body.refusalReason, "");
  // A name that is not in the folder gets its own answer, different from the one for an empty
  // folder.
  EXPECT_EQ(threat_restore_run(id, std::nullopt, std::string("nope")).summary,
            "Could not check this item again before restore, so it stays in quarantine.");
}

TEST_F(ThreatOperations, PurgeAnswersAsTheSetPurge) {
  const auto q = threat_quarantine_run({file("p.txt")});
  ASSERT_TRUE(q.quarantineId);
  // Neither confirmed nor holding an issued token, so the purge is refused. Its result still
  // carries the command name of the set purge.
  const QuarantineActionResult refused = threat_purge_run(*q.quarantineId, false, "t");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.command, "quarantine_purge");
  // The token is issued for a subject that contains the id, here purge-batch:20250105T141502Z, so
  // the prefix and the id must both match what the purge expects.
  auto token = removal::issue_purge_confirmation("purge-batch:" + *q.quarantineId);
  ASSERT_TRUE(token.ok());
  const QuarantineActionResult purged = threat_purge_run(*q.quarantineId, true, *token);
  EXPECT_TRUE(purged.ok) << purged.detail;
  EXPECT_EQ(purged.command, "quarantine_purge");
  // A purge removes the folder itself, not just its items, and so the list has no row left for it.
  EXPECT_FALSE(fs::exists(root() / *q.quarantineId));
  EXPECT_TRUE(threat_list_quarantine_run().empty());
}

}  // namespace
}  // namespace velk::quarantine
