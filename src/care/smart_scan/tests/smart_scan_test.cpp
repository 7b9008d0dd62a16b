// The smart scan with its checks replaced: the ten rows and their events,
// the distinct counts over the two declutter runs, the recommendations at
// their thresholds, the summary and the failure report.
#include "care/smart_scan/smart_scan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "fake_clock.h"
#include "velk/base/scoped_override.h"

namespace velk::care {
namespace {

using ::testing::ElementsAre;

// The two leading values are the same in every group, so only the paths can tell one group from
// another in the counts below.
DuplicateFileGroup group(std::vector<std::string> paths) { return {262'144, "0123456789abcdef", std::move(paths)}; }
// Items differ in their path alone, which is what makes two entries the same file for the count.
LargeOldItem large_old(std::string path) { return {std::move(path), 52'428'800, 90, std::string(kLargeOldNote), std::nullopt}; }

// Answers each check from a field that a test can change between runs, and logs the call. The
// fields are returned as copies, so a report already taken keeps its figures when a test edits
// them for the next run.
class FakeChecks final : public SmartScanChecks {
 public:
  maintenance::SessionMetrics session_metrics() override {
    calls.push_back("metrics");
    return metrics;
  }
  CleanupScanResult cleanup_catalogue() override {
    calls.push_back("cleanup");
    return cleanup;
  }
  DeclutterReport declutter(std::string_view root) override {
    calls.push_back("declutter " + std::string(root));
    // Only the exact root "~" gets the home answer and every other root gets the Downloads one, so
    // a wrong root would show up in `calls` rather than in the report.
    return root == "~" ? home : downloads;
  }
  posture::PostureReport security_posture() override {
    calls.push_back("posture");
    return posture;
  }
  privacy::PrivacyScanResult privacy_review() override {
    calls.push_back("privacy");
    return privacy;
  }

  maintenance::SessionMetrics metrics;
  CleanupScanResult cleanup;
  DeclutterReport downloads, home;
  posture::PostureReport posture;
  privacy::PrivacyScanResult privacy;
  // Never cleared, so after a second run() it holds the calls of both runs.
  std::vector<std::string> calls;
};

class SmartScan : public ::testing::Test {
 protected:
  // The default figures lead to exactly two recommendations. 150 MiB of cleanup lies above the 100
  // MiB threshold and the verdict is "critical", while both declutter lists are empty and the 1.5
  // MiB footprint lies far below 50 MiB.
  SmartScan() {
    // Two decimals on purpose: the row must show 41.3 while the report keeps 41.27.
    checks_.metrics.freeDiskGb = 41.27;
    checks_.cleanup.totalBytes = 157'286'400;  // 150 MiB
    checks_.cleanup.note = "catalogue";
    checks_.posture.score = 0;
    checks_.posture.verdict = "critical";
    // One check with a status other than "unknown" is needed for the verdict to reach the report.
    // With nothing but "unknown" checks the scan reports "unknown", as a later test shows.
    checks_.posture.checks = {posture::make_posture_check("firewall", "Firewall", "fail", "off", 10, std::nullopt, false)};
    checks_.privacy.totalFootprintBytes = 1'572'864;
    checks_.home.note = std::string(kDeclutterNote);
  }
  SmartScanReport run() {
    return smart_scan_steps([this](std::string_view event, std::string_view payload) -> Status {
      // The arguments are views, so they are copied, and this happens before the failure below so
      // that a refused event is still recorded.
      events_.emplace_back(std::string(event), std::string(payload));
      if (fail_emit_) return err("no window");
      return {};
    });
  }

  // Members are built in this order and destroyed in reverse. Each fake therefore exists before
  // the override that refers to it and outlives it; moving an override above its fake would break
  // that.
  platform::testing::FakeClock clock_;
  ScopedOverride<platform::Clock> use_clock_{clock_};
  FakeChecks checks_;
  ScopedOverride<SmartScanChecks> use_checks_{checks_};
  std::vector<std::pair<std::string, std::string>> events_;
  bool fail_emit_ = false;
};

// Rows come in pairs, so check k (from 0) has its "run" row at index 2k and its "ok" row at 2k +
// 1.
TEST_F(SmartScan, RunsTheFiveChecksInOrderAndSendsEveryRowAsAnEvent) {
  const SmartScanReport r = run();
  // There are six calls for five checks, because the two declutter runs share one pair of rows.
  EXPECT_THAT(checks_.calls,
              ElementsAre("metrics", "cleanup", "declutter ~/Downloads", "declutter ~", "posture", "privacy"));
  std::vector<std::string> rows;
  for (const auto& row : r.steps) rows.push_back(row.id + "|" + row.label + "|" + row.status + "|" + row.summary);
  EXPECT_THAT(rows, ElementsAre("metrics|Session metrics|run|Capturing\xE2\x80\xA6",  //
                                "metrics|Session metrics|ok|41.3 GB free",
                                "cleanup|Storage & Cleanup|run|Whitelist scan\xE2\x80\xA6",
                                "cleanup|Storage & Cleanup|ok|150.0 MB reclaimable (itemised)",
                                "declutter|File & Clutter|run|Downloads/Desktop/Documents\xE2\x80\xA6",
                                "declutter|File & Clutter|ok|0 large/old \xC2\xB7 0 duplicate groups",
                                "posture|Security posture|run|Scoring\xE2\x80\xA6",
                                "posture|Security posture|ok|0 \xC2\xB7 critical",
                                "privacy|Privacy footprint|run|Report-only\xE2\x80\xA6",
                                "privacy|Privacy footprint|ok|1.5 MB browser artefacts (not wiped)"));
  ASSERT_EQ(events_.size(), 10u);
  // Events and rows must agree index by index, which pins the order as well as the content.
  for (std::size_t i = 0; i < events_.size(); ++i) {
    EXPECT_EQ(events_[i].first, "smart-scan-progress");
    EXPECT_EQ(events_[i].second, json::encode(r.steps[i]));
  }
  // A literal text beside the loop's comparison, since the loop encodes both sides alike and would
  // not notice a changed field name or order.
  EXPECT_EQ(events_[0].second, "{\"id\":\"metrics\",\"label\":\"Session metrics\",\"status\":\"run\",\"summary\":"
                               "\"Capturing\xE2\x80\xA6\"}");

  EXPECT_EQ(r.reclaimableBytes, 157'286'400u);
  EXPECT_EQ(r.cleanup, checks_.cleanup);
  EXPECT_EQ(r.declutterNote, kDeclutterNote);
  EXPECT_EQ(r.postureVerdict, "critical");
  EXPECT_EQ(r.privacyFootprintBytes, 1'572'864u);
  EXPECT_EQ(r.metricsBefore.freeDiskGb, 41.27);
  EXPECT_THAT(r.recommendations,
              ElementsAre("Review Storage & Cleanup \xE2\x80\x94 ~150.0 MB itemised reclaimable (quarantine, not delete).",
                          "Open Vovizive Zadadu \xE2\x80\x94 posture below target."));
  EXPECT_EQ(r.summary,
            "Smart Scan complete \xE2\x80\x94 150.0 MB itemised reclaimable, posture 0, 2 recommendation(s). Nothing was "
            "deleted; use ConfirmModal per reclaim.");
  EXPECT_EQ(r.scannedAt, "2024-01-02T03:04:05.123456789+00:00");
}

// The callback answers an error for all ten events, yet the scan must go on to the end and keep
// all ten rows.
TEST_F(SmartScan, AFailedEventIsIgnoredAndTheRowStillKept) {
  fail_emit_ = true;
  EXPECT_EQ(run().steps.size(), 10u);
  EXPECT_EQ(events_.size(), 10u);
}

// Three runs over changing lists. In the first, a.iso is listed by both runs and b.iso by one,
// which makes 2 files; {x, y} appears in both orders and counts once, and {p, q} brings the groups
// to 2.
TEST_F(SmartScan, CountsAFileOrGroupThatBothDeclutterRunsListOnce) {
  checks_.downloads.largeOld = {large_old("/h/Downloads/a.iso")};
  checks_.downloads.duplicates = {group({"/h/Downloads/x", "/h/Downloads/y"})};
  checks_.home.largeOld = {large_old("/h/Downloads/a.iso"), large_old("/h/Desktop/b.iso")};
  checks_.home.duplicates = {group({"/h/Downloads/y", "/h/Downloads/x"}), group({"/h/Desktop/p", "/h/Desktop/q"})};
  const SmartScanReport r = run();
  EXPECT_EQ(r.largeOldCount, 2u);
  EXPECT_EQ(r.duplicateGroups, 2u);  // a group is its set of paths, in any order
  // Index 5 is the "ok" row of the third check, declutter.
  EXPECT_EQ(r.steps[5].summary, "2 large/old \xC2\xB7 2 duplicate groups");

  // With the home lists empty, the finds of the Downloads run must still count by themselves.
  checks_.home.largeOld.clear();
  checks_.home.duplicates.clear();
  const SmartScanReport once = run();
  EXPECT_EQ(once.largeOldCount, 1u);
  EXPECT_EQ(once.duplicateGroups, 1u);

  // The home run finds a third copy outside Downloads: still one set of
  // identical files, beside one that only the home run saw.
  checks_.home.duplicates = {group({"/h/Downloads/x", "/h/Downloads/y", "/h/Documents/x-copy"}),
                             group({"/h/Desktop/p", "/h/Desktop/q"})};
  // Counting whole sets as they stand would give 3 here: {x, y}, the set with the third copy, and
  // {p, q}. The expected 2 needs the smaller set to merge with the one that contains it.
  const SmartScanReport grown = run();
  EXPECT_EQ(grown.duplicateGroups, 2u);
  EXPECT_EQ(grown.steps[5].summary, "1 large/old \xC2\xB7 2 duplicate groups");
}

// Calls the function directly, so each figure can be moved alone while the others stay below their
// limits.
TEST(SmartScanRecommendations, EachAppliesOnlyAboveItsThresholdInTheFixedOrder) {
  const std::string storage = "Review Storage & Cleanup \xE2\x80\x94 ~100.0 MB itemised reclaimable (quarantine, not delete).";
  const std::string clutter = "Review File & Clutter Large & Old list with the client before reclaim.";
  const std::string posture = "Open Vovizive Zadadu \xE2\x80\x94 posture below target.";
  const std::string privacy = "Privacy Auditor shows browser footprint \xE2\x80\x94 wipe is opt-in only.";
  const std::string none = "No high-priority reclaim recommendations \xE2\x80\x94 spot-check modules as needed.";
  struct Case {
    std::uint64_t total;
    std::uint32_t large_old;
    const char* verdict;
    std::uint64_t footprint;
    std::vector<std::string> expected;
  };
  // The byte limits are exclusive. 104'857'600 (100 MiB) and 52'428'800 (50 MiB) give nothing in
  // the first case, and one byte more gives the text. A single large or old file is enough. The
  // verdict must match in lower case, so "Weak" recommends nothing. The last case sets all four to
  // fix their order.
  const Case cases[] = {
      {104'857'600, 0, "strong", 52'428'800, {none}},
      {104'857'601, 0, "adequate", 0, {storage}},
      {0, 1, "strong", 0, {clutter}},
      {0, 0, "weak", 0, {posture}},
      {0, 0, "critical", 0, {posture}},
      {0, 0, "unknown", 0, {none}},
      {0, 0, "Weak", 0, {none}},
      {0, 0, "adequate", 52'428'801, {privacy}},
      {104'857'601, 3, "weak", 52'428'801, {storage, clutter, posture, privacy}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.total << " " << c.large_old << " " << c.verdict << " " << c.footprint);
    EXPECT_EQ(smart_scan_recommendations(c.total, c.large_old, c.verdict, c.footprint), c.expected);
  }
}

// The fallback text is an ordinary entry of the list, so the summary says 1 recommendation and not
// 0.
TEST_F(SmartScan, ACleanMachineGetsTheOneNoPriorityTextCountedInTheSummary) {
  // Exactly 100 MiB, the highest figure that does not yet bring the storage text.
  checks_.cleanup.totalBytes = 104'857'600;
  checks_.posture.score = 92;
  checks_.posture.verdict = "strong";
  const SmartScanReport r = run();
  ASSERT_EQ(r.recommendations.size(), 1u);
  EXPECT_THAT(r.summary, ::testing::HasSubstr("posture 92, 1 recommendation(s)."));
}

// The fake still answers "critical" from the constructor; the report must replace it because its
// only check is "unknown". That also drops the posture recommendation and leaves the storage one
// alone.
TEST_F(SmartScan, APostureInWhichNoCheckCouldRunIsUnknownAndRecommendsNothingForIt) {
  checks_.posture.checks = {posture::make_posture_check("firewall", "Firewall", "unknown", "", 10, std::nullopt, false)};
  const SmartScanReport r = run();
  EXPECT_EQ(r.postureScore, 0u);
  EXPECT_EQ(r.postureVerdict, "unknown");
  EXPECT_EQ(r.steps[7].summary, "0 \xC2\xB7 unknown");
  EXPECT_THAT(r.recommendations,
              ElementsAre("Review Storage & Cleanup \xE2\x80\x94 ~150.0 MB itemised reclaimable (quarantine, not delete)."));
}

// The failure text must appear both as the cleanup note and as the summary, while the metrics
// passed in are carried over.
TEST(SmartScanFailure, AnswersTheFullReportWithZeroFiguresAndTheRetryText) {
  platform::testing::FakeClock clock;
  ScopedOverride<platform::Clock> use_clock(clock);
  maintenance::SessionMetrics metrics;
  metrics.freeDiskGb = 3.5;
  const SmartScanReport r = smart_scan_failure_report("task 4 panicked", metrics);
  EXPECT_TRUE(r.steps.empty());
  EXPECT_EQ(r.cleanup.note, "Smart Scan failed: task 4 panicked");
  EXPECT_EQ(r.cleanup.scannedAt, "2024-01-02T03:04:05.123456789+00:00");
  EXPECT_EQ(r.postureVerdict, "unknown");
  EXPECT_EQ(r.metricsBefore.freeDiskGb, 3.5);
  EXPECT_THAT(r.recommendations, ElementsAre("Smart Scan worker failed \xE2\x80\x94 retry."));
  EXPECT_EQ(r.summary, "Smart Scan failed: task 4 panicked");
  EXPECT_EQ(r.scannedAt, r.cleanup.scannedAt);

  // Empty lists must be written as [] and the empty note as "", so that every field is present.
  EXPECT_EQ(json::encode(smart_scan_empty_delta()),
            R"({"bytesReclaimed":0,"categories":[],"quarantineBatchIds":[],"startupDisabled":[],)"
            R"("maintenanceRun":[],"privacyActions":[],"note":""})");
}

}  // namespace
}  // namespace velk::care
