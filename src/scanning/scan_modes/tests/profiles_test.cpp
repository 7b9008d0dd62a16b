/*
 * Checks the parts that decide how a scan-mode run behaves: the profile of each mode, the list of
 * targets, the folders skipped, the pauses between files and the gate of the extensive scan.
 * Processor count and last input come from a fake that is put in force for the length of a test.
 * Pacing and gate are plain state that the tests move forward with given times, so nothing here
 * waits.
 */
#include "scanning/scan_modes/profiles.h"

#include <gtest/gtest.h>

#include "fake_system_activity.h"
#include "scanning/scan_modes/schedule.h"
#include "velk/testing/files.h"
#include "velk/testing/temp_dir.h"

namespace velk::scan_modes {
namespace {

namespace fs = std::filesystem;
using platform::testing::FakeSystemActivity;
using velk::testing::TempDir;
using velk::testing::write_file;

TEST(ScanModeProfiles, WorkersFollowTheProcessorCount) {
  FakeSystemActivity sys;
  platform::ScopedOverride<platform::SystemActivity> use(sys);
  // A count of 0 is treated as one processor, so a run has at least one worker.
  sys.processors = 0;
  EXPECT_EQ(hardware_thread_count(), 1u);
  sys.processors = 8;
  EXPECT_EQ(scan_mode_profile(ScanMode::Quick).workers, 1u);
  EXPECT_EQ(scan_mode_profile(ScanMode::Deep).workers, 2u);
  EXPECT_EQ(scan_mode_profile(ScanMode::Extensive).workers, 8u);
  sys.processors = 128;
  EXPECT_EQ(scan_mode_profile(ScanMode::Extensive).workers, 32u);  // libyara's limit on scanners
  const ScanModeProfile quick = scan_mode_profile(ScanMode::Quick);
  EXPECT_EQ(quick.fileLimit, std::optional<std::uint64_t>(80));
  EXPECT_EQ(quick.overlap, 0u);
  EXPECT_EQ(scan_mode_profile(ScanMode::Deep).overlap, 65'536u);
  // The second argument chooses the smallest time charged per step: 1,000 ms for false, 40 ms for
  // true.
  EXPECT_EQ(scan_mode_profile(ScanMode::Extensive, false).minChargeMs, 1'000u);
  EXPECT_EQ(scan_mode_profile(ScanMode::Extensive, true).minChargeMs, 40u);
}

TEST(ScanModeTargets, QuickListWithoutAppDataFolders) {
  ScanEnvironment env;
  env.home = "/home/u";
  env.temp = "/tmp/t";
  env.programImages = {"/usr/bin/a"};
  // With both app data folders empty, their two entries are left out instead of becoming paths
  // without a base.
  const auto targets = build_scan_targets(ScanMode::Quick, env);
  const std::vector<ScanTarget> expected = {
      {"/home/u/Downloads", true, 0},
      {"/home/u/Desktop", true, 0},
      {"/tmp/t", true, 1},
      {"C:\\Windows\\Temp", true, 1},
      {"C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\Startup", true, 1},
      {"/usr/bin/a", true, 0},
  };
  EXPECT_EQ(targets, expected);
  env.localAppData = "/l";
  env.appData = "/r";
  const auto full = build_scan_targets(ScanMode::Quick, env);
  // The two app data folders add one target each, 6 + 2 = 8. They are inserted at places 3 and 5
  // and not appended, so the order of the list is part of the check.
  ASSERT_EQ(full.size(), 8u);
  EXPECT_EQ(full[3], (ScanTarget{"/l/Temp", true, 1}));
  EXPECT_EQ(full[5], (ScanTarget{"/r/Microsoft/Windows/Start Menu/Programs/Startup", true, 1}));
  // An empty home folder leaves the relative path "Downloads".
  EXPECT_EQ(build_scan_targets(ScanMode::Quick, ScanEnvironment{})[0].path, fs::path("Downloads"));

  env.driveRoots = {"/", "/data"};
  EXPECT_EQ(build_scan_targets(ScanMode::Deep, env),
            (std::vector<ScanTarget>{{"/", false, 0}, {"/data", false, 0}}));
  EXPECT_TRUE(build_scan_targets(ScanMode::Extensive, ScanEnvironment{}).empty());
}

TEST(ScanModeTargets, ProgramImagesAreDistinctExistingFilesAtMostForty) {
  TempDir tmp;
  // A path that does not exist and a folder: both must be passed over without using up one of the
  // forty places.
  std::vector<fs::path> images = {tmp.path() / "missing", tmp.path()};
  for (int i = 0; i < 45; ++i) {
    const fs::path p = tmp.path() / ("p" + std::to_string(i));
    write_file(p, "x");
    images.push_back(p);
    images.push_back(p);
  }
  const auto picked = pick_program_images(images);
  ASSERT_EQ(picked.size(), 40u);
  // The input order is kept. Sorting by name would put "p10" before "p2".
  EXPECT_EQ(picked[0], tmp.path() / "p0");
  EXPECT_EQ(picked[39], tmp.path() / "p39");
}

TEST(ScanModeTargets, RunKeyCandidates) {
  const std::string output =
      "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run\r\n"
      "    Agent    REG_SZ    C:\\Tools\\agent.exe /silent\r\n"
      "    Env    REG_EXPAND_SZ    %ProgramFiles%\\x.exe\r\n"
      "    Bare    REG_SZ    agent.exe --x\r\n"
      "    Quoted    REG_SZ    \"C:\\Program Files\\q.exe\" -a\r\n"
      "    Empty    REG_SZ    \r\n"
      "    Unix    REG_EXPAND_SZ    /opt/tool/run\r\n"
      "    Number    REG_DWORD    0x1\r\n";
  // The value ends at the first blank, so "/silent" is cut off. A bare "agent.exe", a value with a
  // %variable%, an empty one and the REG_DWORD give no candidate.
  EXPECT_EQ(run_key_candidates(output),
            (std::vector<std::string>{"C:\\Tools\\agent.exe", "\"C:\\Program", "/opt/tool/run"}));
}

TEST(ScanModeWalk, SkippedFolders) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/proc", true},          {"/proc/1", true},   {"/process", false},           {"/sys/x", true},
      {"/dev", true},           {"/run/user", true}, {"/running", false},           {"\\proc\\1", true},
      {"D:\\$Recycle.Bin", true}, {"D:\\$RECYCLE.BIN", false}, {"/mnt/System Volume Information", true},
      {"/home/u", false},
  };
  // Whole path parts are compared, so "/process" is not taken for "/proc". Backslashes count as
  // separators, and the recycle bin's name must match in case.
  for (const auto& [path, skipped] : cases) EXPECT_EQ(is_skipped_folder(path), skipped) << path;
}

TEST(ScanModeWalk, FolderListingIsSortedByteByByte) {
  TempDir tmp;
  for (const char* n : {"b.txt", "a.txt", "A.txt", "B"}) write_file(tmp.path() / n, "x");
  // Capitals have lower byte values than small letters, so "B" comes before "a.txt" whatever the
  // locale.
  EXPECT_EQ(list_folder_sorted(tmp.path()),
            (std::vector<fs::path>{tmp.path() / "A.txt", tmp.path() / "B", tmp.path() / "a.txt", tmp.path() / "b.txt"}));
  EXPECT_TRUE(list_folder_sorted(tmp.path() / "missing").empty());
}

TEST(ScanModePacing, BucketAndEveryNPauses) {
  using std::chrono::milliseconds;
  const ScanModeProfile deep = scan_mode_profile(ScanMode::Deep);
  Pacing deep_pacing;
  deep_pacing.bucket.reset(40, 60);
  // 100 ms hold two full periods of 40, each owing 60 ms, which makes 120; the remainder is
  // carried into the next charge.
  EXPECT_EQ(pacing_due(deep, deep_pacing, milliseconds(100)).bucketMs, 120u);  // 20 ms stay accumulated
  EXPECT_EQ(deep_pacing.bucket.accumulatedMs, 20u);
  Pacing fresh;
  fresh.bucket.reset(40, 60);
  EXPECT_EQ(pacing_due(deep, fresh, milliseconds(30)).bucketMs, 60u);  // charged the minimum of 40

  // A throttled extensive run whose minimum was fixed at 1,000 owes 1,500 ms.
  const ScanModeProfile extensive = scan_mode_profile(ScanMode::Extensive, false);
  Pacing throttled;
  throttled.bucket.reset(40, 60);
  // The 1 ms is raised to the minimum of 1,000, which is 25 periods of 40; 25 * 60 = 1,500.
  EXPECT_EQ(pacing_due(extensive, throttled, milliseconds(1)).bucketMs, 1'500u);
  Pacing idle;
  // With a pause of 0 the periods are still used up, 5,000 / 1,000 = 5 without a remainder, but
  // owe nothing.
  idle.bucket.reset(1'000, 0);
  EXPECT_EQ(pacing_due(extensive, idle, milliseconds(5'000)).bucketMs, 0u);
  EXPECT_EQ(idle.bucket.accumulatedMs, 0u);

  const ScanModeProfile quick = scan_mode_profile(ScanMode::Quick);
  Pacing q;
  std::vector<std::uint64_t> every;
  // The quick profile pauses by count and not by time: each fourth call gives 8 ms, even when no
  // time was used.
  for (int i = 0; i < 8; ++i) every.push_back(pacing_due(quick, q, milliseconds(0)).everyNMs);
  EXPECT_EQ(every, (std::vector<std::uint64_t>{0, 0, 0, 8, 0, 0, 0, 8}));

  EXPECT_EQ(throttle_sleep_ms(0), 0u);
  EXPECT_EQ(throttle_sleep_ms(1'500), 1'500u);
  // One sleep is capped at 2,000 ms, however much is owed.
  EXPECT_EQ(throttle_sleep_ms(90'000), 2'000u);
}

TEST(ScanModePacing, WorkersLowerPriorityOnlyWhilePausing) {
  FakeSystemActivity sys;
  platform::ScopedOverride<platform::SystemActivity> use(sys);
  Pacing pacing;
  // A bucket without a pause means a run at full speed, so the priority is left alone. Once a
  // pause is set, process and thread are each lowered once.
  worker_start_hook(scan_mode_profile(ScanMode::Quick), pacing);  // bucket 0 / 0
  EXPECT_EQ(sys.processLowered, 0);
  pacing.bucket.reset(40, 60);
  worker_start_hook(scan_mode_profile(ScanMode::Deep), pacing);
  EXPECT_EQ(sys.processLowered, 1);
  EXPECT_EQ(sys.threadsLowered, 1);
}

TEST(ScanModeGate, StartsSamplesAndFinish) {
  ExtensiveGate ack;
  gate_acknowledged_start(ack, 1'000);
  gate_idle_sample(ack, 1'000, false);
  EXPECT_EQ(ack.state, GateState::Throttled);  // active user, no grace
  gate_idle_sample(ack, 1'001, true);
  EXPECT_EQ(ack.state, GateState::Running);
  // An unknown idle state is treated like an active user, and the flag records why the run is
  // throttled.
  gate_idle_sample(ack, 1'002, std::nullopt);
  EXPECT_EQ(ack.state, GateState::Throttled);
  EXPECT_TRUE(ack.idleUnknown);
  gate_finish(ack);
  EXPECT_EQ(ack.state, GateState::Finished);
  // Finished is final: a later sample does not bring the run back.
  gate_idle_sample(ack, 1'003, false);
  EXPECT_EQ(ack.state, GateState::Finished);

  ExtensiveGate warned;
  gate_warning_start(warned, kResourceWarningCode, 1'000, true);
  gate_idle_sample(warned, 1'014, false);
  EXPECT_EQ(warned.state, GateState::Running);  // within the 15-second grace
  // The grace runs from the start at 1,000 up to, but not including, 1,015.
  gate_idle_sample(warned, 1'015, false);
  EXPECT_EQ(warned.state, GateState::Throttled);

  ExtensiveGate refused;
  // The start needs both the exact warning code and a true flag; either one missing leaves the
  // gate at NotStarted, and finishing does not change that.
  gate_warning_start(refused, "other", 1'000, true);
  EXPECT_EQ(refused.state, GateState::NotStarted);
  gate_finish(refused);
  EXPECT_EQ(refused.state, GateState::NotStarted);
  gate_warning_start(refused, kResourceWarningCode, 1'000, false);
  EXPECT_EQ(refused.state, GateState::NotStarted);

  ThrottleBucket bucket;
  // The warned gate was last throttled, so its bucket owes 60 ms for each 40 ms of work. A running
  // gate gets a pause of 0.
  reset_bucket_for_gate(bucket, warned);
  EXPECT_EQ(bucket.periodMs, 40u);
  EXPECT_EQ(bucket.pauseMs, 60u);
  reset_bucket_for_gate(bucket, ExtensiveGate{GateState::Running});
  EXPECT_EQ(bucket.periodMs, 1'000u);
  EXPECT_EQ(bucket.pauseMs, 0u);
}

TEST(ScanModeGate, IdleSample) {
  FakeSystemActivity sys;
  platform::ScopedOverride<platform::SystemActivity> use(sys);
  const IdleSample unknown = idle_sample();
  EXPECT_FALSE(unknown.idle.has_value());
  EXPECT_EQ(unknown.source, "unavailable");
  EXPECT_EQ(unknown.detailCode, "last_input_unavailable");
  // The pair is last input and current tick. 300,000 - 1 is one short of the 300,000 ms that count
  // as idle; with the last input at 0 the limit is met exactly.
  sys.input = platform::InputTicks{1, 300'000};  // 299,999 ms ago
  EXPECT_EQ(idle_sample().idle, std::optional<bool>(false));
  sys.input = platform::InputTicks{0, 300'000};
  const IdleSample idle = idle_sample();
  EXPECT_EQ(idle.idle, std::optional<bool>(true));
  EXPECT_EQ(idle.source, "last_input");
  EXPECT_EQ(idle.detailCode, "get_last_input_info");
  sys.input = platform::InputTicks{5'000, 10};  // last input "after" now: the wrapped age counts as idle
  EXPECT_EQ(idle_sample().idle, std::optional<bool>(true));
}

}  // namespace
}  // namespace velk::scan_modes
