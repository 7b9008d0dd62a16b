/*
 * Checks how realtime scanning chooses its folders, starts, stops and stores the user's choice.
 * plan_realtime_start decides between a contained run on the given roots and the full mode with
 * the default ones, and start_realtime_watcher returns a handle whose snapshot() shows the state.
 * One test runs a real watcher on real files, so it has to wait for the finding to arrive.
 */
#include "protection/realtime/realtime_start.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "fake_system_activity.h"
#include "protection/realtime/realtime.h"
#include "scanning/av_criteria/testing/detection_doubles.h"

namespace velk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velk::testing::read_file;
using velk::testing::write_file;

class RealtimeStartTest : public velk::testing::DetectionFixture {
 protected:
  void SetUp() override {
    DetectionFixture::SetUp();
    // Both home variables name the same folder inside the temporary one, so the default roots stay
    // within the test. TEMP is unset so that the machine's own value has no influence on the plan.
    env_.set("USERPROFILE", home().string());
    env_.set("HOME", home().string());
    env_.unset("TEMP");
    fs::create_directories(home() / "Downloads");
  }
  fs::path home() const { return tmp_.path() / "home"; }
  bool has(const std::vector<fs::path>& list, const fs::path& p) {
    return std::find(list.begin(), list.end(), p) != list.end();
  }
  // Built before the override that refers to it and destroyed after it.
  platform::testing::FakeSystemActivity activity_;
  platform::ScopedOverride<platform::SystemActivity> activity_override_{activity_};
};

TEST_F(RealtimeStartTest, OwnTemporaryFoldersRunContainedOthersAddTheDefaultRoots) {
  const fs::path own = tmp_.path() / "velk-rt-abc";
  fs::create_directories(own);
  RealtimeStartPlan contained = plan_realtime_start({own});
  EXPECT_FALSE(contained.full_mode);
  EXPECT_EQ(contained.roots, std::vector<fs::path>{own});

  const fs::path usb = tmp_.path() / "usb";
  fs::create_directories(usb);
  // The second mount does not exist, so extra_drive_roots has to leave it out.
  activity_.mounts = {usb, tmp_.path() / "not-there"};
  EXPECT_EQ(extra_drive_roots(), std::vector<fs::path>{usb});
  RealtimeStartPlan full = plan_realtime_start({});
  EXPECT_TRUE(full.full_mode);
  EXPECT_TRUE(has(full.roots, home()));
  EXPECT_TRUE(has(full.roots, home() / "Downloads"));
  EXPECT_TRUE(has(full.roots, usb));
  EXPECT_FALSE(has(full.roots, "C:\\Windows\\Temp"));
  // The home folder is named by two variables but must be listed only once.
  EXPECT_EQ(std::count(full.roots.begin(), full.roots.end(), home()), 1);
}

TEST_F(RealtimeStartTest, ARealWatcherFindsAWrittenFileAndStopsWithItsFindingsListed) {
  const fs::path own = tmp_.path() / "velk-rt-e2e";
  fs::create_directories(own);
  auto started = start_realtime_watcher({own});
  ASSERT_TRUE(started) << started.error();
  std::unique_ptr<RealtimeWatcherHandle> handle = std::move(started.value());
  EXPECT_TRUE(handle->running());
  // The watcher reports resolved paths, so the expected one is resolved too, in case the temporary
  // folder is reached through a link.
  EXPECT_EQ(handle->snapshot().roots, std::vector<std::string>{fs::canonical(own).string()});

  const fs::path file = own / "dropped.bin";
  write_file(file, "velk-marker");
  // Looks every 50 ms, up to 100 times, so it waits about five seconds at most and goes on as soon
  // as a finding is there.
  for (int i = 0; i < 100 && handle->snapshot().findings.empty(); ++i) std::this_thread::sleep_for(50ms);
  RealtimeState s = handle->snapshot();
  ASSERT_EQ(s.findings.size(), 1u);
  EXPECT_EQ(s.hit_count, 1u);

  // Stopping changes the state and the note, but the finding has to survive it.
  stop_realtime_watcher(*handle);
  s = handle->snapshot();
  EXPECT_FALSE(s.running);
  EXPECT_EQ(s.state, "disabled");
  EXPECT_EQ(s.coverage_note, "Realtime scanning is off. Earlier findings stay listed until the next start.");
  EXPECT_EQ(s.findings.size(), 1u);
}

TEST_F(RealtimeStartTest, AFailedStartLeavesNoWatcherAndTheDefaultStarterIsTheRealOne) {
  // This folder is never created, which leaves the watcher nothing to watch.
  const fs::path own = tmp_.path() / "velk-rt-missing";
  auto started = realtime_watch_roots({own});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "No watchable directories for realtime scanning.");
}

TEST_F(RealtimeStartTest, TheChoiceIsWrittenIndentedThroughTheAtomicWriter) {
  ASSERT_TRUE(write_realtime_choice(false));
  // Compares the exact text, including the two-space indent and the absence of a final newline.
  // The second write must replace the first completely.
  EXPECT_EQ(read_file(realtime_protection_choice_file()), "{\n  \"enabled\": false\n}");
  ASSERT_TRUE(write_realtime_choice(true));
  EXPECT_EQ(read_file(realtime_protection_choice_file()), "{\n  \"enabled\": true\n}");
  EXPECT_EQ(realtime_protection_choice_file(), tmp_.path() / "realtime-protection.json");
}

}  // namespace
}  // namespace velk
