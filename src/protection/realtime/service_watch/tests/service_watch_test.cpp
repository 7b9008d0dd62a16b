// The service watch: root checks, the interval, what a tick judges and
// queues, the drain, and a watch thread over a real folder.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "protection/realtime/service_watch/service_watch.h"
#include "velk/testing/files.h"
#include "velk/testing/samples.h"
#include "velk/testing/scoped_env.h"
#include "velk/testing/temp_dir.h"

namespace velk::realtime {
namespace {

namespace fs = std::filesystem;
using velk::testing::TempDir;

// Every test leaves the process-wide watch empty.
class ServiceWatch : public ::testing::Test {
 protected:
  // Joins a thread the test left running; without a watch the call returns at once.
  void TearDown() override { stop_service_watch_thread(); }
};

TEST_F(ServiceWatch, StartRefusesBadRootSetsAndKeepsTheRunningWatch) {
  TempDir dir;
  const std::string root = dir.path().string();
  // The longest interval, so this watch does little more than its first tick while the cases run.
  ASSERT_TRUE(start_service_watch_thread({root}, 30000));
  const std::string missing = (dir / "gone").string();
  const struct {
    std::vector<std::string> roots;
    std::string error;
  } cases[] = {
      {{}, "service watch requires at least one root"},
      {{root, root, root, root, root}, "service watch max roots is 4"},
      {{"D:\\Program Files\\X"},
       "root refused (LKG): D:\\Program Files\\X \u2014 full Applications/Program Files walk forbidden"},
      {{"C:\\Users\\me\\Applications"},
       "root refused (LKG): C:\\Users\\me\\Applications \u2014 full Applications/Program Files walk forbidden"},
      {{"/Applications"}, "root refused (LKG): /Applications \u2014 full Applications/Program Files walk forbidden"},
      {{"/applications/Safari.app"},
       "root refused (LKG): /applications/Safari.app \u2014 full Applications/Program Files walk forbidden"},
      {{root, "/opt/Program Files/x"},
       "root refused (LKG): /opt/Program Files/x \u2014 full Applications/Program Files walk forbidden"},
      {{root, missing}, "root does not exist: " + missing},
  };
  // The error texts are compared in full. The "D:" case need not exist, since the name is refused
  // before the disk is asked, and the cases with a valid first root show that later roots are
  // checked too.
  for (const auto& c : cases) {
    auto r = start_service_watch_thread(c.roots, std::nullopt);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
  // A good set still starts after all the refusals, and the snapshot shows the root as it was
  // given.
  EXPECT_TRUE(start_service_watch_thread({root}, 30000));
  const auto now = service_watch_snapshot();
  ASSERT_TRUE(now);
  EXPECT_TRUE(now->running);
  EXPECT_EQ(now->roots, std::vector<std::string>{root});
}

TEST_F(ServiceWatch, IntervalIsClampedAndDefaults) {
  EXPECT_EQ(service_watch_interval(100), 500u);
  EXPECT_EQ(service_watch_interval(60000), 30000u);
  EXPECT_EQ(service_watch_interval(std::nullopt), 2000u);
  EXPECT_EQ(service_watch_interval(1234), 1234u);
  TempDir dir;
  // Clamping also applies on the way through a start: 100 goes in and the returned snapshot says
  // 500.
  auto started = start_service_watch_thread({dir.path().string()}, 100);
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(started->has_value());
  EXPECT_EQ((*started)->intervalMs, 500u);
}

TEST_F(ServiceWatch, DefaultRootsFollowTempAndTheProfilesDownloads) {
  TempDir profile;
  velk::testing::ScopedEnv env;
  env.set("TEMP", "/var/tmp/x");
  // The folder exists but has no "Downloads" yet, so the first list ends after TEMP; creating the
  // folder adds the third entry.
  env.set("USERPROFILE", profile.path().string());
  EXPECT_EQ(service_watch_default_roots(), (std::vector<std::string>{"/tmp", "/var/tmp/x"}));
  fs::create_directory(profile / "Downloads");
  EXPECT_EQ(service_watch_default_roots(),
            (std::vector<std::string>{"/tmp", "/var/tmp/x", (profile / "Downloads").string()}));
  env.unset("TEMP");
  env.unset("USERPROFILE");
  EXPECT_EQ(service_watch_default_roots(), std::vector<std::string>{"/tmp"});
}

// A judge that records what it was asked and blocks every file.
struct RecordingJudge {
  std::vector<fs::path> asked;
  ServiceWatchJudge fn() {
    // Captures this object, so it must outlive the returned function. The number in the reason is
    // the length of the list after the push, so clearing the list starts again at "verdict 1".
    return [this](const fs::path& p) -> velk::Result<ScanOutcome> {
      asked.push_back(p);
      return ScanOutcome(ScanPrevention{"verdict " + std::to_string(asked.size()), {}, 0.9f});
    };
  }
};

// Sets the time in steps of 10 seconds ahead of now, so that a change shows even where the file
// system keeps coarse times.
void touch(const fs::path& p, int step) {
  fs::last_write_time(p, fs::file_time_type::clock::now() + std::chrono::seconds(10 * step));
}

TEST_F(ServiceWatch, ATickJudgesNewAndChangedFilesOnly) {
  TempDir dir;
  velk::testing::write_file(dir / "a.txt", "a");
  velk::testing::write_file(dir / "b.txt", "b");
  fs::create_directory(dir / "sub");
  velk::testing::write_file(dir / "sub" / "deep.txt", "not listed");
  fs::create_symlink(dir / "a.txt", dir / "link.txt");
  ServiceWatchState state;
  // b.txt is reached through the folder and as a root of its own.
  state.roots = {dir.path(), dir / "b.txt"};  // a file root counts itself
  RecordingJudge judge;
  service_watch_tick(state, judge.fn());
  // A multiset, because the listing order is not fixed and b.txt has to count twice. The file in
  // the subfolder and the link are absent.
  const std::multiset<fs::path> first(judge.asked.begin(), judge.asked.end());
  EXPECT_EQ(first, (std::multiset<fs::path>{dir / "a.txt", dir / "b.txt", dir / "b.txt"}));

  judge.asked.clear();
  // Nothing changed, so even the file listed twice is skipped from the second tick on.
  service_watch_tick(state, judge.fn());
  EXPECT_TRUE(judge.asked.empty());
  touch(dir / "a.txt", 1);
  service_watch_tick(state, judge.fn());
  EXPECT_EQ(judge.asked, std::vector<fs::path>{dir / "a.txt"});
  EXPECT_EQ(state.ticks, 3u);
  // Three judgements in the first tick, none in the second and one in the third.
  EXPECT_EQ(state.scanned, 4u);
  EXPECT_EQ(state.blocked, 4u);
  ASSERT_EQ(state.events.size(), 4u);
  EXPECT_EQ(state.events.back().path, (dir / "a.txt").string());
  EXPECT_EQ(state.events.back().verdict, "block");
  EXPECT_EQ(state.events.back().reason, "verdict 1");  // the first question since the list was cleared
  EXPECT_FLOAT_EQ(state.events.back().score, 0.9f);
  EXPECT_GT(state.events.back().observedAtUnix, 0u);
}

TEST_F(ServiceWatch, VerdictsMapToCountersAndEvents) {
  TempDir dir;
  velk::testing::write_file(dir / "f", "x");
  const struct {
    velk::Result<ScanOutcome> outcome;
    const char* verdict;  // nullptr: no event
    const char* reason;
  } cases[] = {
      {ScanOutcome(ScanClean{}), nullptr, ""},
      {ScanOutcome(ScanInconclusive{"middle band"}), "unknown", "middle band"},
      {velk::err("read failed"), "unknown", "decide failed: read failed"},
      {ScanOutcome(ScanPrevention{"SignatureMatch", {}, 0.85f}), "block", "SignatureMatch"},
  };
  // A fresh state for each case makes the file new again, so it is judged exactly once.
  for (const auto& c : cases) {
    ServiceWatchState state;
    state.roots = {dir / "f"};
    // Answers with the prepared outcome, so the mapping is tested without the engine.
    service_watch_tick(state, [&](const fs::path&) { return c.outcome; });
    EXPECT_EQ(state.scanned, 1u);
    EXPECT_EQ(state.clean + state.unknown + state.blocked, 1u);
    if (c.verdict == nullptr) {
      EXPECT_EQ(state.clean, 1u);
      EXPECT_TRUE(state.events.empty());
      continue;
    }
    ASSERT_EQ(state.events.size(), 1u) << c.reason;
    EXPECT_EQ(state.events[0].verdict, c.verdict);
    EXPECT_EQ(state.events[0].reason, c.reason);
    // An event that is not a block keeps the default score.
    EXPECT_EQ(state.events[0].score, std::string(c.verdict) == "block" ? 0.85f : 0.0f);
  }
}

TEST_F(ServiceWatch, EightyFilesATickAndTheNewest200EventsKept) {
  TempDir dir;
  // One file more than a tick takes.
  for (int i = 0; i < 81; ++i) velk::testing::write_file(dir / ("f" + std::to_string(i)), "x");
  ServiceWatchState state;
  state.roots = {dir.path()};
  RecordingJudge judge;
  std::set<fs::path> judged;
  for (int tick = 0; tick < 4; ++tick) {
    // Every file gets a new time before each tick; otherwise the later ticks would skip them all
    // and queue nothing.
    for (int i = 0; i < 81; ++i) touch(dir / ("f" + std::to_string(i)), tick + 1);
    judge.asked.clear();
    service_watch_tick(state, judge.fn());
    EXPECT_EQ(judge.asked.size(), 80u);
    judged.insert(judge.asked.begin(), judge.asked.end());
  }
  // The same 80 every time: the 81st in listing order is never judged.
  EXPECT_EQ(judged.size(), 80u);
  // Four ticks of 80 files.
  EXPECT_EQ(state.blocked, 320u);
  ASSERT_EQ(state.events.size(), 200u);
  // Of 320 events the first 120 were dropped, so the front is the 121st. The numbering restarts
  // with each tick, and 121 - 80 = 41.
  EXPECT_EQ(state.events.front().reason, "verdict 41");  // 4th tick's 41st: the 121st event of 320

  // The drain takes at most 200 from the front, and nothing after a stop.
  {
    // Puts the hand-built state into the process-wide slot with no thread behind it. The block
    // matters: the guard has to be gone before the drain takes the same lock.
    auto guard = service_watch_state().lock();
    ASSERT_TRUE(guard.ok());
    guard.value()->emplace(std::move(state));
  }
  EXPECT_EQ(drain_service_watch_events(1).front().reason, "verdict 41");
  // One event was taken just before, so 199 remain although 1000 are asked for.
  EXPECT_EQ(drain_service_watch_events(1000).size(), 199u);
  EXPECT_TRUE(drain_service_watch_events(1000).empty());
  // With no thread in the state there is nothing to join, and the stop just clears the slot.
  stop_service_watch_thread();
  EXPECT_FALSE(service_watch_snapshot());
  EXPECT_TRUE(drain_service_watch_events(1000).empty());
}

TEST_F(ServiceWatch, TheThreadJudgesThroughTheEngineAndStops) {
  TempDir dir;
  velk::testing::write_file(dir / "eicar.com", velk::testing::eicar());
  velk::testing::write_file(dir / "notes.txt", "plain notes");
  auto started = start_service_watch_thread({dir.path().string()}, 500);
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(started->has_value());
  EXPECT_TRUE((*started)->running);
  std::optional<ServiceWatchSnapshot> now;
  // Waits up to about 10 seconds for the first tick. The lock is held through a tick, so a
  // snapshot shows both files scanned or neither.
  for (int i = 0; i < 200; ++i) {
    now = service_watch_snapshot();
    if (now && now->scanned >= 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(now);
  // Still exactly 2 if more ticks have run by now, because unchanged files are not judged again.
  EXPECT_EQ(now->scanned, 2u);
  EXPECT_EQ(now->blocked, 1u);
  EXPECT_EQ(now->clean, 1u);
  // The clean file left a count but no event.
  const auto events = drain_service_watch_events(50);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].path, (dir / "eicar.com").string());
  EXPECT_EQ(events[0].verdict, "block");
  EXPECT_GT(events[0].score, 0.0f);
  // Finding the text at position 0 means that the JSON starts with the path field.
  EXPECT_EQ(json::encode(events[0]).rfind("{\"path\":", 0), 0u);

  // A second start replaces the first watch as a whole.
  ASSERT_TRUE(start_service_watch_thread({dir.path().string()}, 500));
  const auto fresh = service_watch_snapshot();
  ASSERT_TRUE(fresh);
  // Counters start at zero with the new state, and its second tick is at least 500 ms away.
  EXPECT_LE(fresh->ticks, 1u);
  stop_service_watch_thread();
  EXPECT_FALSE(service_watch_snapshot());
  // Whatever the second watch had queued went with its state.
  EXPECT_TRUE(drain_service_watch_events(50).empty());
}

}  // namespace
}  // namespace velk::realtime
