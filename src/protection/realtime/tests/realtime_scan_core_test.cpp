/*
 * Checks how the result of one scan is booked and acted on. record_realtime_scan updates the
 * counters, the lists and the summary in RealtimeState and returns the events, which
 * respond_to_realtime_events then uses to quarantine the file or leave it. The number of hits
 * rests on the identity of a file's version, kept in machine-wide counts on disk, and not on the
 * number of rules that matched. The tests compare the state in memory with those counts.
 */
#include "protection/realtime/realtime_scan_core.h"

#include <gtest/gtest.h>

#include "scanning/av_criteria/testing/detection_doubles.h"
#include "protection/resident/resident_counts.h"

namespace velk {
namespace {

namespace fs = std::filesystem;
using velk::testing::write_file;

// Starts with a running watcher, compiled rules and one root, the conditions under which the
// summary reads "healthy". The home variables point into the temporary folder.
class RealtimeScanCoreTest : public velk::testing::DetectionFixture {
 protected:
  void SetUp() override {
    DetectionFixture::SetUp();
    env_.set("USERPROFILE", (tmp_.path() / "home").string());
    env_.set("HOME", (tmp_.path() / "home").string());
    state_.running = true;
    state_.rules_compiled = true;
    state_.roots = {(tmp_.path() / "w").string()};
  }
  // Only fills in a record and does not touch the disk, so a test can report a hit on a file that
  // does not exist.
  ThreatHit hit(const fs::path& path, const std::string& rule) {
    ThreatHit h;
    h.path = path.string();
    h.rule = rule;
    h.engine = "yara";
    h.detail = "Matched " + rule + ".";
    return h;
  }
  fs::path runtime() const { return tmp_.path() / "runtime"; }
  RealtimeState state_;
};

TEST_F(RealtimeScanCoreTest, SummaryFollowsCountsRootsAndWatchErrors) {
  // A scan without hits still counts as one checked file, though it gives no events.
  EXPECT_TRUE(record_realtime_scan(state_, {}, false, std::nullopt, std::nullopt).empty());
  EXPECT_EQ(state_.files_scanned, 1u);
  EXPECT_EQ(state_.state, "healthy");
  EXPECT_EQ(state_.coverage_note, "Watching directory. Checked 1. Found 0.");

  state_.files_scanned = 12;
  state_.hit_count = 1;
  // A second root turns "directory" into "directories" in the note.
  state_.roots.push_back("/other");
  refresh_watch_summary(state_);
  EXPECT_EQ(state_.coverage_note, "Watching directories. Checked 12. Found 1.");
  state_.watch_errors = {"/gone (No such file or directory)"};
  refresh_watch_summary(state_);
  EXPECT_EQ(state_.state, "degraded");
  EXPECT_EQ(state_.coverage_note, "VELK could not check every location. Checked 12. Found 1.");
  // The watch error is still set here, so this shows that missing rules outrank it: "unavailable"
  // and not "degraded".
  state_.rules_compiled = false;
  refresh_watch_summary(state_);
  EXPECT_EQ(state_.state, "unavailable");

  // A watcher that is not running keeps its words.
  state_.running = false;
  state_.state = "disabled";
  state_.coverage_note = "off";
  refresh_watch_summary(state_);
  EXPECT_EQ(state_.state, "disabled");
  EXPECT_EQ(state_.coverage_note, "off");
}

TEST_F(RealtimeScanCoreTest, TwoRulesOnOneFileCountOnceAndARepeatIsNotNew) {
  const fs::path file = tmp_ / "w" / "bad.exe";
  write_file(file, "velk-marker");
  // Both rules give an event and a finding, but they matched the same version of one file, so the
  // hit count rises by one only.
  auto events = record_realtime_scan(state_, {hit(file, "A"), hit(file, "B")}, true, 4242u, "bad.exe --run");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].rule, "A");
  EXPECT_EQ(events[1].rule, "B");
  EXPECT_EQ(events[0].source, "exec-launch");
  EXPECT_EQ(events[0].pid, 4242u);
  EXPECT_EQ(events[0].command_line, "bad.exe --run");
  EXPECT_EQ(state_.hit_count, 1u);
  ASSERT_EQ(state_.findings.size(), 2u);
  // The events come back in the order of the hits, whereas the state's lists put each new entry in
  // front, so B, recorded last, leads.
  EXPECT_EQ(state_.findings[0].rule, "B");  // newest first
  EXPECT_EQ(state_.recent_events[0].rule, "B");
  EXPECT_EQ(read_machine_counts(runtime()).hits.size(), 1u);

  // With the launch flag off, the process id and command line passed in are dropped. The scan is
  // counted as a second check, but the unchanged file is no new hit.
  events = record_realtime_scan(state_, {hit(file, "A")}, false, 7u, "ignored");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].source, "on-access");
  EXPECT_FALSE(events[0].pid);
  EXPECT_FALSE(events[0].command_line);
  EXPECT_EQ(state_.hit_count, 1u);
  EXPECT_EQ(state_.files_scanned, 2u);
  EXPECT_EQ(state_.coverage_note, "Watching directory. Checked 2. Found 1.");

  // Changed, it is a new version.
  write_file(file, "velk-marker and more");
  record_realtime_scan(state_, {hit(file, "A")}, false, std::nullopt, std::nullopt);
  EXPECT_EQ(state_.hit_count, 2u);
}

TEST_F(RealtimeScanCoreTest, ListsKeepTheNewestHundredAndCountersSaturate) {
  // Starts at the largest value, so adding one to it would wrap to zero if the counter did not
  // saturate.
  state_.files_scanned = UINT64_MAX;
  // With 101 entries for 100 places, gone-0 is pushed out: gone-100 stands in front and gone-1 at
  // the back.
  for (int i = 0; i < 101; ++i) {
    record_realtime_scan(state_, {hit(tmp_ / "w" / ("gone-" + std::to_string(i)), "R")}, false, std::nullopt,
                         std::nullopt);
  }
  ASSERT_EQ(state_.findings.size(), 100u);
  ASSERT_EQ(state_.recent_events.size(), 100u);
  EXPECT_EQ(state_.findings.front().path, (tmp_ / "w" / "gone-100").string());
  EXPECT_EQ(state_.findings.back().path, (tmp_ / "w" / "gone-1").string());
  EXPECT_EQ(state_.files_scanned, UINT64_MAX);
  EXPECT_EQ(state_.hit_count, 0u);  // missing files have no identity: never new
}

TEST_F(RealtimeScanCoreTest, BusyCountersLockStillGivesTheEventAndTheResponse) {
  const fs::path file = tmp_ / "w" / "bad.exe";
  write_file(file, "velk-marker");
  auto_quarantine(true);
  // The lock is a folder, so creating it makes the counters look busy. The hit cannot be counted
  // then, but the event is still returned and the file still quarantined.
  fs::create_directories(runtime() / "resident-counts.lock");  // fresh: never taken over within a second
  auto events = record_realtime_scan(state_, {hit(file, "Marker")}, false, std::nullopt, std::nullopt);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(state_.hit_count, 0u);
  respond_to_realtime_events(events);
  EXPECT_EQ(quarantine_.moved.size(), 1u);
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(RealtimeScanCoreTest, AQuarantinedDetectionIsCountedOnce) {
  const fs::path file = tmp_ / "w" / "bad.exe";
  write_file(file, "velk-marker");
  auto_quarantine(true);
  auto events = record_realtime_scan(state_, {hit(file, "Marker")}, false, std::nullopt, std::nullopt);
  // The response works on the events already recorded, so moving the file adds to the quarantined
  // count without adding a second hit.
  respond_to_realtime_events(events);
  ASSERT_EQ(quarantine_.moved, std::vector<std::string>{file.string()});
  const MachineCounts counts = read_machine_counts(runtime());
  EXPECT_EQ(counts.hits.size(), 1u);
  EXPECT_EQ(counts.quarantined.size(), 1u);

  // Detect-only leaves the file and counts no quarantine.
  const fs::path other = tmp_ / "w" / "other.exe";
  write_file(other, "velk-marker");
  auto_quarantine(false);
  respond_to_realtime_events(record_realtime_scan(state_, {hit(other, "Marker")}, false, std::nullopt, std::nullopt));
  EXPECT_TRUE(fs::exists(other));
  // The one entry is still that of the first file.
  EXPECT_EQ(read_machine_counts(runtime()).quarantined.size(), 1u);
}

}  // namespace
}  // namespace velk
