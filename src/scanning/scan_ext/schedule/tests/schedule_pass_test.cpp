/*
 * Runs the resident's whole scan pass against doubles for the clock, drives, process table,
 * process memory and outside steps, and checks what lands in the pending hits. The fixture puts
 * one marked file on a fake drive and resets the process-wide removable and memory state before
 * each test. Tests of the steps after the sweep write a fresh sweep stamp first, so that the sweep
 * adds no hits of its own. A few tests call the drive scan, the candidate walk and the parsers
 * directly.
 */
#include "scanning/scan_ext/schedule/schedule_pass.h"

#include <gtest/gtest.h>

#include "fake_clock.h"
#include "fake_process_memory.h"
#include "fake_process_table.h"
#include "fake_system_activity.h"
#include "protection/resident/pending_hits/pending_hits.h"
#include "scanning/av_criteria/testing/detection_doubles.h"
#include "scanning/scan_ext/schedule/memory.h"
#include "scanning/scan_ext/schedule/removable.h"
#include "scanning/scan_ext/settings_store.h"

namespace velk {
namespace {

namespace fs = std::filesystem;
using platform::testing::FakeClock;
using velk::testing::read_file;
using velk::testing::write_file;

// 2027-01-15T08:00:00Z, the same instant that FakeSteps reports in scanned_at.
constexpr std::int64_t kNow = 1'800'000'000;

// Counts the calls to the outside steps and answers each threat check with one hit inside an
// archive, so that a test can see both whether a check ran and where its hit went.
class FakeSteps final : public ScheduleSteps {
 public:
  std::vector<fs::path> drive_roots() override { return roots; }
  void definition_sync(const fs::path&) override { ++syncs; }
  ThreatScanReport threat_check() override {
    ++checks;
    ThreatScanReport r;
    r.scanned_at = "2027-01-15T08:00:00Z";
    ThreatHit h;
    h.path = "/home/u/Downloads/tool.zip > inner.exe";
    h.rule = "CheckRule";
    h.family = "CheckFamily";
    r.hits.push_back(h);
    return r;
  }
  std::vector<fs::path> roots;
  int syncs = 0;
  int checks = 0;
};

// Each double is declared before its override. Members are destroyed in reverse order, so no
// override outlives the double it was given.
class SchedulePass : public velk::testing::DetectionFixture {
 protected:
  void SetUp() override {
    DetectionFixture::SetUp();
    // The drives seen and the time of the last memory scan are process-wide and would otherwise
    // carry over from one test to the next.
    velk::testing::reset_removable_memory();
    velk::testing::reset_memory_scan_clock();
    runtime_ = tmp_.path() / "runtime";
    steps_.roots = {tmp_.path() / "drive"};
    // The only file under the fake drive, hence seen=1 in the sweep's report line.
    write_file(tmp_ / "drive" / "dropper.bin", "velk-marker");
  }
  void pass() { resident_schedule_pass(runtime_); }
  std::vector<PendingResidentHit> pending() { return read_pending_hits(runtime_); }
  fs::path stamp() { return runtime_ / kSweepStampFile; }
  // Edits go through the same locked load, change and save as the product's, so fields a test does
  // not touch keep their stored values.
  void settings(const std::function<void(ScanExtSettings&)>& edit) {
    ASSERT_TRUE(scan_ext_settings_change([&](ScanExtSettings& s) -> Status {
                  edit(s);
                  return {};
                }).ok());
  }

  FakeClock clock_{std::chrono::system_clock::time_point(std::chrono::seconds(kNow))};
  ScopedOverride<platform::Clock> clock_override_{clock_};
  FakeSteps steps_;
  ScopedOverride<ScheduleSteps> steps_override_{steps_};
  platform::testing::FakeSystemActivity activity_;
  ScopedOverride<platform::SystemActivity> activity_override_{activity_};
  platform::testing::FakeProcessTable table_;
  ScopedOverride<platform::ProcessTable> table_override_{table_};
  platform::testing::FakeProcessMemory memory_;
  ScopedOverride<platform::ProcessMemory> memory_override_{memory_};
  fs::path runtime_;
};

TEST_F(SchedulePass, SweepStampAgeAndUnreadableStamps) {
  // First pass ever: the clock starts, nothing is swept.
  pass();
  EXPECT_EQ(read_file(stamp()), std::to_string(kNow));
  EXPECT_TRUE(pending().empty());

  // Each is treated like a missing stamp: the present time replaces it and nothing is swept. The
  // last value is one above the largest 64-bit number.
  for (std::string_view bad : {"-5", "abc", "", "18446744073709551616"}) {
    write_file(stamp(), std::string(bad));
    pass();
    EXPECT_EQ(read_file(stamp()), std::to_string(kNow)) << bad;
    EXPECT_TRUE(pending().empty()) << bad;
  }
  // One second short of a day: 86,399 is below the interval, so nothing is swept.
  write_file(stamp(), " +" + std::to_string(kNow - 86'399) + "\n");
  pass();
  EXPECT_TRUE(pending().empty());

  // Exactly one day is due, since the pass waits only while the elapsed time is below the
  // interval.
  write_file(stamp(), std::to_string(kNow - 86'400));
  ::testing::internal::CaptureStderr();
  pass();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(read_file(stamp()), std::to_string(kNow));
  EXPECT_NE(err.find("velk scan: full scan seen=1 scanned=1 skipped=0 detections=1 remediated=0 capped=false\n"),
            std::string::npos)
      << err;
  const auto hits = pending();
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].path, (tmp_.path() / "drive" / "dropper.bin").string());
  EXPECT_EQ(hits[0].rule, "Marker");
  EXPECT_EQ(hits[0].family, "TestFamily");
  EXPECT_EQ(hits[0].rule_author, "tester");

  // A stamp in the future counts as no time passed.
  write_file(stamp(), std::to_string(kNow + 1000));
  // The stamp is neither due nor malformed, so it stays as it was written.
  pass();
  EXPECT_EQ(read_file(stamp()), std::to_string(kNow + 1000));
}

TEST_F(SchedulePass, ScheduledThreatCheckStartsTheClockThenRunsOnTheInterval) {
  write_file(stamp(), std::to_string(kNow));
  settings([](ScanExtSettings& s) { s.schedule = ScanSchedule::Daily; });
  pass();
  // With no earlier time stored, the first pass only records the present one; the check itself
  // waits a full interval.
  EXPECT_EQ(steps_.checks, 0);
  EXPECT_EQ(scan_ext_settings_load().last_scan_unix, static_cast<std::uint64_t>(kNow));
  // The pass puts no interval on the definition sync, so one pass means one call.
  EXPECT_EQ(steps_.syncs, 1);

  settings([](ScanExtSettings& s) {
    s.schedule = ScanSchedule::Weekly;
    // One second short of a week, so the next pass must neither check nor move the stamp.
    s.last_scan_unix = kNow - 604'799;
  });
  pass();
  EXPECT_EQ(steps_.checks, 0);
  EXPECT_EQ(scan_ext_settings_load().last_scan_unix, static_cast<std::uint64_t>(kNow - 604'799));

  // Now 604,800 seconds have passed, which is due, and the new stamp becomes kNow + 1.
  clock_.advance(std::chrono::seconds(1));
  pass();
  EXPECT_EQ(steps_.checks, 1);
  EXPECT_EQ(scan_ext_settings_load().last_scan_unix, static_cast<std::uint64_t>(kNow + 1));
  const auto hits = pending();
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].rule, "CheckRule");
  // The hit carries the report's own time, not the time at which it was queued, which is a second
  // later here.
  EXPECT_EQ(hits[0].detected_at, "2027-01-15T08:00:00Z");

  // With auto-quarantine a hit the decision does not quarantine (its archive
  // is gone) is still queued.
  auto_quarantine(true);
  ASSERT_TRUE(clear_pending_hits(runtime_, {hits[0].path}).ok());
  clock_.advance(std::chrono::seconds(604'800));
  // The clock now stands at kNow + 1 + 604,800, so this stamp is brand new and keeps the sweep's
  // hit out of the count below.
  write_file(stamp(), std::to_string(kNow + 604'801));
  pass();
  EXPECT_EQ(steps_.checks, 2);
  EXPECT_EQ(pending().size(), 1u);
}

// The first pass only records the drives that are present. The second finds `late` to be new and
// scans it; the third has already seen it.
TEST_F(SchedulePass, RemovableDrivePresentAtStartIsNotScannedOneInsertedLaterIsOnce) {
  write_file(stamp(), std::to_string(kNow));
  const fs::path early = tmp_.path() / "usb-early";
  const fs::path late = tmp_.path() / "usb-late";
  write_file(early / "run.exe", "velk-marker");
  write_file(late / "setup.exe", "velk-marker");
  // A .txt file is no candidate, so its marker is not looked at and only two hits are expected
  // from this drive.
  write_file(late / "skip" / "notes.txt", "velk-marker");
  write_file(late / "docs" / "payload.scr", "excluded content");
  settings([&](ScanExtSettings& s) { s.exclusion_paths = {(late / "docs").string()}; });
  activity_.set_drives({{"/", platform::DriveKind::Fixed}, {early, platform::DriveKind::Removable}});
  pass();
  EXPECT_TRUE(pending().empty());

  activity_.set_drives({{"/", platform::DriveKind::Fixed},
                        {early, platform::DriveKind::Removable},
                        {late, platform::DriveKind::Optical}});
  pass();
  auto hits = pending();
  ASSERT_EQ(hits.size(), 2u);
  std::map<std::string, PendingResidentHit> by_path;
  // Keyed by path, so the test does not depend on the order of the hits.
  for (auto& h : hits) by_path[h.path] = h;
  EXPECT_EQ(by_path.at((late / "setup.exe").string()).rule, "Marker");
  const auto& unchecked = by_path.at((late / "docs" / "payload.scr").string());
  EXPECT_EQ(unchecked.rule, "Content_Unchecked");

  // With the queue emptied, a second scan of the same drive would show up as new hits.
  ASSERT_TRUE(clear_pending_hits(runtime_, {(late / "setup.exe").string(), unchecked.path}).ok());
  pass();
  EXPECT_TRUE(pending().empty());
}

TEST_F(SchedulePass, WithAutoQuarantineRemovableHitsAreQueuedOnlyWhenNotQuarantined) {
  write_file(stamp(), std::to_string(kNow));
  auto_quarantine(true);
  const fs::path usb = tmp_.path() / "usb";
  write_file(usb / "setup.exe", "velk-marker");
  write_file(usb / "kept" / "tool.exe", "x");
  settings([&](ScanExtSettings& s) { s.exclusion_paths = {(usb / "kept").string()}; });
  // This pass must come before the drive appears. The first look only records what is there, so a
  // drive already present would not be scanned.
  pass();
  activity_.set_drives({{usb, platform::DriveKind::Removable}});
  pass();
  // setup.exe was moved to quarantine and is therefore not queued. The excluded file was not
  // moved, so its hit must still reach the user.
  EXPECT_EQ(quarantine_.moved, (std::vector<std::string>{(usb / "setup.exe").string()}));
  const auto hits = pending();
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].path, (usb / "kept" / "tool.exe").string());
  EXPECT_EQ(hits[0].rule, "Content_Unchecked");
}

TEST_F(SchedulePass, ExcludedRemovableFileHitDetailEndsWithExcluded) {
  write_file(tmp_ / "usb" / "a.exe", "x");
  settings([&](ScanExtSettings& s) { s.exclusion_extensions = {"exe"}; });
  // Calls the drive scan directly, so neither the record of seen drives nor the pending hits play
  // a part.
  const auto hits = scan_removable_root(tmp_.path() / "usb");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].rule, "Content_Unchecked");
  EXPECT_TRUE(hits[0].detail.ends_with("excluded")) << hits[0].detail;
}

TEST_F(SchedulePass, RemovableCandidatesStopAtEightyFilesAndTwoLevels) {
  const fs::path root = tmp_.path() / "stick";
  for (int i = 0; i < 200; ++i) write_file(root / ("f" + std::to_string(i) + ".exe"), "x");
  write_file(root / "a" / "b" / "c" / "d" / "deep.exe", "x");
  std::vector<fs::path> list;
  // The deadline comes from the fake clock, which nothing advances here, so the file cap and not
  // the time stops the list at 80.
  collect_removable_candidates(root, 0, list, clock_.monotonic_now() + std::chrono::seconds(20));
  EXPECT_EQ(list.size(), 80u);

  // Two folder levels below the root are seen, a third is not.
  std::vector<fs::path> shallow;
  // Seen from `a`, folder b is level one, c level two and d level three, so deep.exe in d is out
  // of reach.
  collect_removable_candidates(root / "a", 0, shallow, clock_.monotonic_now() + std::chrono::seconds(20));
  EXPECT_TRUE(shallow.empty());
  // Folder c is level two and still within reach; the .dll is a candidate there and the .txt is
  // not.
  write_file(root / "a" / "b" / "c" / "two.dll", "x");
  write_file(root / "a" / "b" / "c" / "notes.txt", "x");
  collect_removable_candidates(root / "a", 0, shallow, clock_.monotonic_now() + std::chrono::seconds(20));
  EXPECT_EQ(shallow, (std::vector<fs::path>{root / "a" / "b" / "c" / "two.dll"}));
}

TEST_F(SchedulePass, MemoryOfSameOwnerProcessesOnlyOnceEveryFifteenMinutes) {
  write_file(stamp(), std::to_string(kNow));
  settings([](ScanExtSettings& s) { s.memory_scan = true; });
  identity_.pid_value = 100;
  identity_.sid = "S-1-22-1-1000";
  // 100 is the process itself, 200 shares its owner, 300 has another owner and 400 has a skipped
  // name, so only 200 may be opened.
  table_.put({100, 1, {}, "S-1-22-1-1000", "velk-daemon", {}, {}});
  table_.put({200, 100, {}, "S-1-22-1-1000", "child", {}, {}});
  table_.put({300, 1, {}, "S-1-22-1-0", "rootproc", {}, {}});
  table_.put({400, 1, {}, "S-1-22-1-1000", "sshd", {}, {}});
  using Region = platform::testing::FakeProcessMemory::Region;
  auto region = [](std::uint64_t base, std::uint32_t protection, std::string bytes) {
    Region r;
    r.info.base = base;
    r.info.size = bytes.size();
    r.info.committed = true;
    r.info.protection = protection;
    r.bytes = std::move(bytes);
    return r;
  };
  // Both regions hold the marker, but the first is not executable and so gives no hit.
  memory_.put(200, {region(0x1000, platform::page::ReadWrite, "velk-marker data"),
                    region(0x7f00a000, platform::page::ExecuteRead, "code velk-marker code")});
  memory_.put(300, {region(0x1000, platform::page::ExecuteRead, "velk-marker")});
  memory_.put(400, {region(0x1000, platform::page::ExecuteRead, "velk-marker")});
  auto_quarantine(true);  // memory hits are always queued
  pass();
  auto hits = pending();
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].path, "memory:200:7f00a000");
  // The other processes must be filtered out before the open, not merely end up without hits.
  EXPECT_EQ(memory_.opened(), (std::vector<std::uint32_t>{200}));

  ASSERT_TRUE(clear_pending_hits(runtime_, {hits[0].path}).ok());
  // 899 seconds are still inside the 900-second interval; one more makes the scan due. The sweep
  // stamp is then only 900 seconds old, so no sweep runs.
  clock_.advance(std::chrono::seconds(899));
  pass();
  EXPECT_TRUE(pending().empty());
  clock_.advance(std::chrono::seconds(1));
  pass();
  EXPECT_EQ(pending().size(), 1u);
}

TEST_F(SchedulePass, RunningMarkKeepsPassesFromOverlapping) {
  write_file(stamp(), std::to_string(kNow));
  // Stands for a pass that is still running, so the start below must be refused.
  resident_schedule_running().store(true);
  EXPECT_FALSE(start_resident_schedule_pass(runtime_));
  resident_schedule_running().store(false);
  ASSERT_TRUE(start_resident_schedule_pass(runtime_));
  // Waits at most 2000 times 5 ms, about 10 seconds. The pass clears the mark as its last act, so
  // by then it has finished with the counters and doubles.
  for (int i = 0; i < 2000 && resident_schedule_running().load(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(resident_schedule_running().load());
  // A single sync shows that the refused start ran no pass.
  EXPECT_EQ(steps_.syncs, 1);
}

TEST(SweepStamp, ParsesOnlyPlainUnsignedSeconds) {
  EXPECT_EQ(parse_sweep_stamp(" +42\n"), 42u);
  EXPECT_EQ(parse_sweep_stamp("18446744073709551615"), UINT64_MAX);
  // White space is trimmed only at the ends and just one plus is accepted, so "4 2" and "++1"
  // fail. The last value exceeds the 64-bit range by one.
  for (std::string_view bad : {"", "+", "-5", "4 2", "0x10", "++1", "18446744073709551616"})
    EXPECT_FALSE(parse_sweep_stamp(bad).has_value()) << bad;
}

TEST(DriveRoots, SlashOnThisMachine) { EXPECT_EQ(existing_drive_roots(), (std::vector<fs::path>{"/"})); }

}  // namespace
}  // namespace velk
