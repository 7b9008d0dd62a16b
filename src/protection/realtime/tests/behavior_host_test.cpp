/*
 * Checks what follows a behaviour alert: a burst of reported file changes turns into a pending hit
 * with a notice, and a containment moves the file into quarantine and records what it did. The
 * tests set the engine's answer through engine_.outcome, call the host functions directly, and
 * read the effects back from the pending hits, the quarantine, the notices and the files on disk.
 * The behaviour engine is reached through a shared cell that outlives a single test, so the
 * fixture loads it anew each time.
 */
#include "protection/realtime/behavior_host.h"

#include <gtest/gtest.h>

#include "protection/realtime/tests/realtime_watcher_fixture.h"
#include "protection/resident/pending_hits/pending_hits.h"
#include "quarantine/behavior_response/behavior_response.h"
#include "velk/behavior/pack.h"
#include "velk/removal/action.h"

namespace velk {
namespace {

namespace fs = std::filesystem;
using velk::testing::read_file;
using velk::testing::write_file;

// The base SetUp has to run first, because the paths set here are built from its temporary folder.
// Both application data variables point into that folder, so lookups through them stay inside the
// test.
class BehaviorHostTest : public velk::testing::RealtimeWatcherFixture {
 protected:
  void SetUp() override {
    RealtimeWatcherFixture::SetUp();
    env_.set("LOCALAPPDATA", (tmp_.path() / "local").string());
    env_.set("APPDATA", (tmp_.path() / "roaming").string());
    behavior_host_warm_up();
    auto cell = behavior::lock_behavior_engine_cell();
    // Replaced after the warm-up, so changes reported by an earlier test cannot count towards the
    // burst in this one.
    cell->engine = behavior::behavior_pack_load(behavior::builtin_behavior_pack()).value();  // a fresh window
    cell->containment_override.reset();
  }
  std::vector<PendingResidentHit> pending() const { return read_pending_hits(tmp_.path() / "runtime"); }
};

TEST_F(BehaviorHostTest, ARansomBurstBecomesAPendingActivityHitWithANotice) {
  // Nine changes stay below the rule's limit and leave nothing pending. The tenth, doc9.locked,
  // sets it off, and the hit carries the path of that last file.
  for (int i = 0; i < 9; ++i) behavior_host_report_change(root() / ("doc" + std::to_string(i) + ".locked"), false);
  EXPECT_TRUE(pending().empty());
  const fs::path last = root() / "doc9.locked";
  behavior_host_report_change(last, false);
  const auto hits = pending();
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].path, last.string());
  EXPECT_EQ(hits[0].rule, "ransom-extension-velocity");
  EXPECT_EQ(hits[0].family, "activity");
  EXPECT_FALSE(hits[0].rule_author);
  ASSERT_FALSE(notifications_.shown().empty());
  // The notice gives only the file name, while the pending hit keeps the full path.
  EXPECT_EQ(notifications_.shown().back().second,
            "VELK found harmful software in doc9.locked. Review it in Harmful software scan.");
}

TEST_F(BehaviorHostTest, ContainmentNeedsThePreventionOfTheEngineService) {
  const fs::path target = root() / "payload.exe";
  write_file(target, "MZ payload");
  // Each refusal is set up on its own: first a clean engine answer with a valid file and rule,
  // then a blocking answer with a blank rule, then a folder in place of a file.
  engine_.outcome = ScanClean{};
  auto refused = contain_behavior_alert(target, "rule-x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "not authorised: vantrel did not block");
  engine_.outcome = ScanPrevention{.reason = "engine says block", .rules = {}, .score = 1.0f};
  EXPECT_EQ(contain_behavior_alert(target, "  ").error(), "not authorised: behaviour rule missing");
  EXPECT_EQ(contain_behavior_alert(root(), "rule-x").error(), "not a file");
  // A refusal must come before any change, so nothing was moved and the file is still in place.
  EXPECT_TRUE(quarantine_.moved.empty());
  EXPECT_TRUE(fs::exists(target));
}

TEST_F(BehaviorHostTest, ASuccessfulContainmentLeavesItsTrailAndNoPendingHit) {
  const fs::path target = root() / "payload.exe";
  write_file(target, "MZ payload");
  engine_.outcome = ScanPrevention{.reason = "engine says block", .rules = {}, .score = 1.0f};
  // An autostart entry that starts the payload.
  const quarantine::BehaviorResponsePaths paths = quarantine::behavior_response_paths();
  const fs::path entry = paths.autostart / "payload.desktop";
  // The Exec line names the payload, which ties this entry to it. That accounts for the single
  // undo record and for persistence_disabled=1 in the evidence line.
  write_file(entry, "[Desktop Entry]\nExec=" + target.string() + "\n");
  security_.set_sddl(entry, "D:(A;;FA;;;WD)");
  security_.set_mode_of(entry, 0644);

  auto copy = contain_behavior_alert(target, "rule-x");
  ASSERT_TRUE(copy) << copy.error();
  ASSERT_EQ(quarantine_.moved, std::vector<std::string>{target.string()});
  const fs::path batch = tmp_.path() / "quarantine" / "batch-1";
  // The receipt and the undo file are found through the same batch name as the moved copy, here
  // batch-1.
  EXPECT_EQ(*copy, batch / "000_payload.exe");
  EXPECT_EQ(removal::load_undo_records(batch / "persistence-undo.json").size(), 1u);
  const std::string evidence = read_file(paths.evidence);
  EXPECT_NE(evidence.find("block rule=rule-x vantrel=engine says block quarantine=" + copy->string() +
                          " persistence_disabled=1 process_stop=refused"),
            std::string::npos)
      << evidence;
  auto receipt = quarantine::parse_receipt(read_file(quarantine::receipts_dir(paths.receipt) / "batch-1.json"));
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->batchId, "batch-1");
  EXPECT_EQ(receipt->original, target.string());
  // The file has been dealt with, so nothing is left for the user to decide.
  EXPECT_TRUE(pending().empty());
  ASSERT_FALSE(notifications_.shown().empty());
  EXPECT_NE(notifications_.shown().back().second.find("payload.exe was moved into secure quarantine"),
            std::string::npos);
}

}  // namespace
}  // namespace velk
