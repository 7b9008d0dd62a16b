/*
 * Checks how full_scan_of turns a list of roots into a report or an error. The caller passes in
 * the function that runs the walk, so the first test runs it directly over real files with the
 * fixture's rule and quarantine. The second pins the limits and both failures: no roots, and a
 * runner that reports an error.
 */
#include "scanning/av_criteria/full_scan.h"

#include <gtest/gtest.h>

#include "scanning/av_criteria/testing/detection_doubles.h"

namespace velk::av_criteria {
namespace {

namespace fs = std::filesystem;
using velk::testing::write_file;

Result<FullScanReport> run_here(std::function<FullScanReport()> work) { return work(); }

class FullScan : public velk::testing::DetectionFixture {};

TEST_F(FullScan, WalksTheRootsAndAnswersThePagesReport) {
  // Needed for remediated=1; with the fixture's default the hit would stay in the folder.
  auto_quarantine(true);
  const fs::path root = tmp_.path() / "root";
  write_file(root / "a.txt", "clean");
  write_file(root / "hit.bin", "velk-marker");
  auto r = full_scan_of({root}, run_here);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(json::encode(*r),
            R"({"filesSeen":2,"filesScanned":2,"filesSkipped":0,"detections":1,"remediated":1,"capped":false,)"
            R"("summary":"full scan seen=2 scanned=2 skipped=0 detections=1 remediated=1 capped=false"})");
  EXPECT_FALSE(fs::exists(root / "hit.bin"));
}

TEST_F(FullScan, TheSweepsLimitsAndItsTwoFailures) {
  EXPECT_EQ(kFullScanLimits.file_limit, 20'000u);
  EXPECT_EQ(kFullScanLimits.time_budget_secs, 600u);
  EXPECT_EQ(kFullScanLimits.depth_limit, 24u);

  auto none = full_scan_of({}, run_here);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "full-disk scan roots are the fixed Windows drives; this host has none");

  // This runner drops the work and fails, so the error can come from nowhere but the runner, with
  // "full scan task: " put in front.
  auto lost = full_scan_of({tmp_.path()}, [](auto) -> Result<FullScanReport> { return err("blocking task failed: boom"); });
  ASSERT_FALSE(lost.ok());
  EXPECT_EQ(lost.error(), "full scan task: blocking task failed: boom");
}

}  // namespace
}  // namespace velk::av_criteria
