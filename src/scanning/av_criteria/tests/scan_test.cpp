/*
 * Runs the folder walk over real files in a temp folder and checks its counts, its limits and what
 * it stays out of, then the small helpers declared beside it. Most tests use the detection
 * fixture, whose rule flags "velk-marker" and whose engine answers clean, so a planted marker
 * shows at once whether the walk reached a file. The property list and removable root tests need
 * no fixture, since they work on values alone.
 */
#include "scanning/av_criteria/scan.h"

#include <gtest/gtest.h>

#include "scanning/av_criteria/testing/detection_doubles.h"
#include "scanning/scan_ext/scan_ext.h"

namespace velk {
namespace {

namespace fs = std::filesystem;
using velk::testing::read_file;
using velk::testing::write_file;

class FullScanWalk : public velk::testing::DetectionFixture {
 protected:
  // The time budget is fixed at 600 seconds, so in these tests the file count or the depth is what
  // ends a walk.
  FullScanReport walk(const fs::path& root, std::uint64_t files = 1000, std::uint32_t depth = 24) {
    return full_scan_walk({root}, FullScanLimits{files, 600, depth});
  }
};

TEST_F(FullScanWalk, CountsSkipsAndKeepsTheQuarantineOut) {
  const fs::path root = tmp_.path() / "root";
  write_file(root / "a.txt", "clean");
  write_file(root / "empty.txt", "");
  // The marker is planted in folders the walk must not enter; reaching one would raise detections
  // above 1. The unusual letter case checks that names are matched without regard to it.
  write_file(root / "NODE_MODULES" / "x.js", "velk-marker");
  write_file(root / "$Recycle.Bin" / "y.exe", "velk-marker");
  fs::create_directories(root / "sub");
  fs::create_symlink(root / "a.txt", root / "sub" / "link");
  // With root as level 0, deep is 1, deep/1 is 2 and deep/1/2 is 3, past the limit of 2. The file
  // is therefore neither seen nor skipped.
  write_file(root / "deep" / "1" / "2" / "far.bin", "velk-marker");
  // The vault's and the hold folder's own copies must never be judged again.
  env_.set("OSTEL_AV_QUARANTINE_ROOT", (root / "vault").string());
  // The hold folder is the "quarantine" folder below this one, which is why held.bin is written
  // there.
  env_.set("VELK_REMOVAL_STATE", (root / "removal").string());
  write_file(root / "vault" / "item.bin", "velk-marker");
  write_file(root / "removal" / "quarantine" / "held.bin", "velk-marker");
  write_file(root / "hit.bin", "velk-marker");

  const FullScanReport r = walk(root, 1000, 2);
  EXPECT_EQ(r.seen, 5u);      // a, empty, vault item, held item, hit
  // The link is skipped without being seen, so the sums differ by one: 5 seen are 2 scanned plus 3
  // skipped, and the link makes 4.
  EXPECT_EQ(r.skipped, 4u);   // empty, link, vault item, held item
  EXPECT_EQ(r.scanned, 2u);
  EXPECT_EQ(r.detections, 1u);
  EXPECT_EQ(r.remediated, 0u);
  EXPECT_FALSE(r.capped);
  EXPECT_EQ(r.summary, "full scan seen=5 scanned=2 skipped=4 detections=1 remediated=0 capped=false");
  ASSERT_EQ(r.left_in_place.size(), 1u);
  EXPECT_EQ(r.left_in_place[0].path, (root / "hit.bin").string());
  EXPECT_EQ(r.left_in_place[0].rule, "Marker");
  EXPECT_EQ(r.left_in_place[0].family, "TestFamily");
  EXPECT_TRUE(fs::exists(root / "vault" / "item.bin"));
}

TEST_F(FullScanWalk, QuarantinedDetectionsAreRemediatedAndTheFileLimitCaps) {
  auto_quarantine(true);
  const fs::path root = tmp_.path() / "root";
  write_file(root / "hit.bin", "velk-marker");
  FullScanReport r = walk(root);
  EXPECT_EQ(r.detections, 1u);
  EXPECT_EQ(r.remediated, 1u);
  EXPECT_TRUE(r.left_in_place.empty());

  // The first walk moved hit.bin out of root, leaving five clean files; a limit of 3 stops the
  // second walk before it is through them.
  for (int i = 0; i < 5; ++i) write_file(root / ("f" + std::to_string(i)), "clean");
  r = walk(root, 3);
  EXPECT_TRUE(r.capped);
  EXPECT_EQ(r.scanned, 3u);
}

// The exclusion holds for the roots themselves and for a folder below one of them, such as
// /sys/kernel, and leaves no trace in the counts.
TEST_F(FullScanWalk, PseudoFileSystemsAreNotEntered) {
  const FullScanReport r = full_scan_walk({"/proc", "/sys/kernel", "/dev"}, FullScanLimits{1000, 600, 24});
  EXPECT_EQ(r.seen, 0u);
  EXPECT_EQ(r.skipped, 0u);
  EXPECT_FALSE(r.capped);
}

TEST(LaunchAgent, PropertyListAndItsProgramArgument) {
  EXPECT_EQ(kLaunchAgentLabel.size(), 26u);
  const std::string text = launch_agent_plist("/opt/velk/ostel");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 14);
  EXPECT_NE(text.find("\n    <string>/opt/velk/ostel</string>\n    <string>--resident</string>\n"), std::string::npos);
  EXPECT_EQ(plist_program_argument(text), "/opt/velk/ostel");
  // In order: a blank argument, a raw "<" inside the value, a string without the ProgramArguments
  // key, and a string that is never closed.
  for (std::string_view bad : {"<key>ProgramArguments</key><string> </string>", "<key>ProgramArguments</key><string>a<b</string>",
                               "<string>x</string>", "<key>ProgramArguments</key><string>x"}) {
    EXPECT_FALSE(plist_program_argument(bad).has_value()) << bad;
  }
}

TEST_F(FullScanWalk, OwnLaunchAgentFileIsRecognisedOnlyWhenItIsExact) {
  const fs::path file = tmp_.path() / "Library" / "launchagents" / (std::string(kLaunchAgentLabel) + ".plist");
  write_file(identity_.executable, "program");
  write_file(file, launch_agent_plist(identity_.executable.string()));
  EXPECT_TRUE(self_launch_agent_paths(file));
  EXPECT_EQ(live_scan_check(file, 10), LiveScanVerdict::Skip);
  // One trailing space is enough to lose the exemption, because the content must equal the
  // generated list exactly.
  write_file(file, launch_agent_plist(identity_.executable.string()) + " ");
  EXPECT_FALSE(self_launch_agent_paths(file));
  write_file(file, launch_agent_plist("/usr/bin/other"));
  EXPECT_FALSE(self_launch_agent_paths(file));
}

TEST_F(FullScanWalk, ExclusionExtensionsAreNormalisedOrRefusedWithAnAuditLine) {
  // Trimming gives ".Tar", dropping the dot "Tar", and lower case "tar".
  EXPECT_EQ(validate_exclusion_extension("  .Tar ").value(), "tar");
  // The long value has 17 letters, one over the limit, and "..." has nothing left once its dots
  // are removed.
  for (std::string_view bad : {"*", "tar.gz", "abcdefghijklmnopq", "", "..."}) {
    auto r = validate_exclusion_extension(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error(), kBadExclusionExtension);
  }
  const std::string audit = read_file(tmp_.path() / "scan-ext" / "scan-ext-audit.jsonl");
  // Five refusals give five lines, so the accepted "tar" wrote none.
  EXPECT_EQ(std::count(audit.begin(), audit.end(), '\n'), 5);
  EXPECT_NE(audit.find(R"("action":"reject","kind":"extension","value":"tar.gz")"), std::string::npos);
}

TEST(NewRemovableRoots, OnlyRootsNotSeenBefore) {
  EXPECT_EQ(new_removable_roots({"/media/a", "/media/b"}, {"/media/a"}), (std::vector<fs::path>{"/media/b"}));
  // A root that has disappeared, here /media/c, is not reported as a change.
  EXPECT_TRUE(new_removable_roots({"/media/a"}, {"/media/a", "/media/c"}).empty());
}

TEST_F(FullScanWalk, HostDescriptorNamesThisBuildsSystem) {
  // With the program runner failing, the Defender state becomes "unknown" and the rest of the
  // descriptor is still filled in.
  runner_.otherwise(velk::testing::CannedRun::fail("failed to execute powershell.exe: No such file"));
  const HostDescriptor d = host_os_descriptor();
  EXPECT_EQ(d.os, "linux");
  EXPECT_EQ(d.defender.check.state, "unknown");
  EXPECT_FALSE(d.observed_at.empty());
}

}  // namespace
}  // namespace velk
