// The controlled folder watch, its snapshot and stop, and the engine stall.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <velk/platform/facility.h>

#include "fake_clock.h"
#include "vantrel/engine/controlled_watch.h"
#include "velk/testing/files.h"
#include "velk/testing/samples.h"
#include "velk/testing/temp_dir.h"

namespace fs = std::filesystem;
using namespace velk::engine;
using velk::testing::read_file;
using velk::testing::TempDir;

namespace {

// Runs the folder watch on a real thread over a temporary folder, then checks the snapshot, the
// stop and the engine's stall. The helpers set the shared state and stop flag before the thread
// starts; the thread adds events under a lock, and the tests poll copies of them until the
// expected one appears. File ages are set against the real clock, while the watch judges them by a
// clock held at the test's start, which must be in place before the thread runs. Each started
// thread is stopped and joined before the handle and clock it uses go away.
void set_mtime_ago(const fs::path& p, long seconds) {
  struct timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= seconds;
  // utimensat takes the access time first and the modification time second; the watch goes by the
  // second.
  times[1] = times[0];
  // A fatal assertion needs a function returning void, and it leaves only this helper, not the
  // calling test.
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

// Polls until `pred` holds; the watch passes every 800 ms.
bool eventually(const std::function<bool()>& pred) {
  // The steady clock is not touched by the held engine clock, so the wait does end. Twenty seconds
  // leave room for about 25 passes.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // One last look, in case the condition came true during the final sleep.
  return pred();
}

std::vector<WatchEvent> events_of(const WatchHandle& h) {
  auto g = h.state->lock();
  // A poisoned lock reads as no events, so a test waiting for one fails instead of crashing.
  if (!g) return {};
  return {(*g)->events.begin(), (*g)->events.end()};
}

bool has_event(const WatchHandle& h, const fs::path& p) {
  const auto ev = events_of(h);
  return std::any_of(ev.begin(), ev.end(), [&](const WatchEvent& e) { return e.report.path == p.string(); });
}

// The engine's clock held at the real time of the test's start, so that a
// slow pass (sanitizers) does not age fresh files past the two seconds.
struct FrozenNow {
  // Must stay ahead of the override: members are destroyed in reverse, so the override is lifted
  // while its clock still exists.
  velk::platform::testing::FakeClock clock{std::chrono::system_clock::now()};
  velk::platform::ScopedOverride<velk::platform::Clock> use{clock};
};

// Stops and joins a watch thread however the test ends.
struct Joined {
  WatchHandle& h;
  std::thread t;
  // Destroying a joinable std::thread ends the program, which an early return from a failed ASSERT
  // would cause. The flag is set before the join, or the join would wait forever; a test that has
  // joined already is skipped.
  ~Joined() {
    h.stop->store(true);
    if (t.joinable()) t.join();
  }
};

// What the start command does before it starts the thread.
std::thread start_watch(WatchHandle& h, const fs::path& root) {
  {
    auto g = h.state->lock();
    (*g)->folder = root.string();
    (*g)->events.clear();
    (*g)->autostall = false;
  }
  // A new flag, not the old one cleared: a job from an earlier start keeps its own flag, still
  // set, and cannot come back to life.
  h.stop = std::make_shared<std::atomic<bool>>(false);
  h.running->store(true);
  return std::thread(watch_run, WatchJob{root, {}, h.state, h.stop});
}

TEST(Watch, ScansOnlyNewAndChangedFiles) {
  TempDir dir;
  const fs::path root = dir / "watched";
  fs::create_directories(root / "sub");
  fs::create_directories(dir / "outside");
  velk::testing::write_file(root / "old.txt", "old");
  velk::testing::write_file(root / "sub" / "old2.txt", "old");
  // 100 seconds is far past the two-second limit, so the first pass records these files without
  // scanning them.
  set_mtime_ago(root / "old.txt", 100);
  set_mtime_ago(root / "sub" / "old2.txt", 100);
  velk::testing::write_file(root / "copy.latched", velk::testing::eicar());
  velk::testing::write_file(dir / "outside" / "fresh.txt", "fresh");
  // The target is fresh, so it stays out of the events only because links are not followed.
  fs::create_symlink(dir / "outside" / "fresh.txt", root / "link.txt");
  fs::create_directory_symlink(dir / "outside", root / "linked-folder");
  velk::testing::write_file(root / "sub" / "sample.com", velk::testing::eicar());

  // Declared before the thread's holder, so the thread is joined before the real clock returns.
  FrozenNow frozen;
  WatchHandle h;
  Joined t{h, start_watch(h, root)};

  // The fresh sample deep in the tree is scanned and only noted; it stays.
  ASSERT_TRUE(eventually([&] { return has_event(h, root / "sub" / "sample.com"); }));
  {
    const auto ev = events_of(h);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].status, "noted");
    EXPECT_EQ(ev[0].report.status, "block");
    EXPECT_GT(ev[0].when, 0u);
    EXPECT_TRUE(fs::exists(root / "sub" / "sample.com"));
  }

  // A touched old file is scanned; a file arriving already old is only recorded.
  set_mtime_ago(root / "old.txt", 0);
  // Written and aged outside the watched folder, then moved in: the rename keeps the old time, and
  // the watch never sees the file fresh.
  velk::testing::write_file(dir / "copied.txt", "copied");
  set_mtime_ago(dir / "copied.txt", 100);
  fs::rename(dir / "copied.txt", root / "copied.txt");
  ASSERT_TRUE(eventually([&] { return has_event(h, root / "old.txt"); }));
  // An absence cannot be waited for, so a file written after the move serves as the signal that
  // the watch has been at work since.
  velk::testing::write_file(root / "marker.txt", "m");
  ASSERT_TRUE(eventually([&] { return has_event(h, root / "marker.txt"); }));
  EXPECT_FALSE(has_event(h, root / "copied.txt"));

  // Once recorded, any new modification time counts, even an old one.
  set_mtime_ago(root / "copied.txt", 50);
  // 100 and 50 seconds are both too old to count as fresh; only the difference from the recorded
  // time triggers this scan.
  ASSERT_TRUE(eventually([&] { return has_event(h, root / "copied.txt"); }));

  watch_stop(h);
  t.t.join();
  const auto ev = events_of(h);
  // sample.com, old.txt, marker.txt and copied.txt, once each.
  EXPECT_EQ(ev.size(), 4u);
  EXPECT_EQ(ev[0].report.path, (root / "copied.txt").string());  // newest first
  for (const char* never : {"copy.latched", "link.txt", "sub/old2.txt"}) EXPECT_FALSE(has_event(h, root / never)) << never;
  EXPECT_FALSE(has_event(h, root / "linked-folder" / "fresh.txt"));
}

TEST(Watch, KeepsTheNewest200AndSnapshotsShow50) {
  TempDir dir;
  const fs::path root = dir / "watched";
  fs::create_directories(root);
  for (int i = 0; i < 200; ++i) velk::testing::write_file(root / ("f" + std::to_string(i)), "x");

  FrozenNow frozen;
  EngineLock<EngineState> engine;
  // The engine lock is held for this statement only; watch_snapshot takes it again below.
  WatchHandle& h = (*engine.lock())->watch;
  Joined t{h, start_watch(h, root)};
  ASSERT_TRUE(eventually([&] { return events_of(h).size() == 200; })) << events_of(h).size();
  const std::string oldest = events_of(h).back().report.path;

  // The 201st event pushes out the one at the back of the list.
  velk::testing::write_file(root / "f200", "x");
  ASSERT_TRUE(eventually([&] { return has_event(h, root / "f200"); }));
  const auto kept = events_of(h);
  EXPECT_EQ(kept.size(), kWatchEventLimit);
  EXPECT_EQ(kept.front().report.path, (root / "f200").string());
  EXPECT_FALSE(has_event(h, oldest));

  auto snap = watch_snapshot(engine);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->folder, root.string());
  EXPECT_TRUE(snap->running);
  EXPECT_FALSE(snap->autostall);
  ASSERT_EQ(snap->events.size(), kWatchSnapshotLimit);
  for (std::size_t i = 0; i < kWatchSnapshotLimit; ++i) EXPECT_EQ(snap->events[i].report.path, kept[i].report.path);

  // Right after a stop: not running, no folder, the events still readable.
  {
    auto g = engine.lock();
    // This only asks the thread to stop; the join is left to the holder at the end of the test.
    watch_stop((*g)->watch);
  }
  snap = watch_snapshot(engine);
  ASSERT_TRUE(snap);
  EXPECT_FALSE(snap->folder);
  EXPECT_FALSE(snap->running);
  EXPECT_EQ(snap->events.size(), kWatchSnapshotLimit);
}

TEST(Watch, StopFlagAlreadySetReturnsAtOnce) {
  TempDir dir;
  velk::testing::write_file(dir / "new.txt", "x");
  WatchHandle h;  // the stop flag is set until a start clears it
  // Runs on the test's own thread, so a watch that ignored the flag would hang here. The fresh
  // file would give an event if even one pass were made.
  watch_run(WatchJob{dir.path(), {}, h.state, h.stop});
  EXPECT_TRUE(events_of(h).empty());
}

void poison(EngineLock<EngineState>& engine) {
  try {
    auto g = engine.lock();
    // The guard is destroyed while the exception unwinds, and that is what poisons the lock.
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
}

TEST(Watch, SnapshotOfAPoisonedEngine) {
  EngineLock<EngineState> engine;
  poison(engine);
  auto snap = watch_snapshot(engine);
  ASSERT_FALSE(snap);
  EXPECT_EQ(snap.error().display(), "engine lock poisoned");
}

TEST(EngineStall, StallsJournalsAndLogs) {
  TempDir dir;
  auto opened = open_engine_root(dir / "root");
  ASSERT_TRUE(opened) << opened.error().display();
  EngineLock<EngineState>& engine = **opened;
  fs::create_directories(dir / "in");
  const fs::path sample = dir / "in" / "sample.txt";
  velk::testing::write_file(sample, velk::testing::eicar());

  auto record = engine_stall(engine, sample);
  ASSERT_TRUE(record) << record.error().display();
  EXPECT_FALSE(fs::exists(sample));
  EXPECT_FALSE(record->id.empty());
  EXPECT_EQ(read_file(dir / "root" / "data" / "rollback.tsv"), record->original + "\tstalled\n");
  const std::string log = read_file(dir / "root" / "data" / "telemetry.jsonl");
  // Only the end is compared, because the line starts with the current time.
  EXPECT_TRUE(log.ends_with("\tprocess\tstall " + sample.string() + "\n")) << log;

  // A file that is not there: the vault's failure, and nothing journalled.
  auto missing = engine_stall(engine, dir / "in" / "gone.txt");
  EXPECT_FALSE(missing);
  EXPECT_EQ(read_file(dir / "root" / "data" / "rollback.tsv"), record->original + "\tstalled\n");
  EXPECT_EQ(read_file(dir / "root" / "data" / "telemetry.jsonl"), log);

  poison(engine);
  // The sample is gone as well, so this error shows that the lock is checked before the file.
  auto refused = engine_stall(engine, sample);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "engine lock poisoned");
}

}  // namespace
