// File-change notification on this machine.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "velk/platform/file_watch.h"
#include "velk/testing/files.h"
#include "velk/testing/temp_dir.h"

namespace velk::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velk::testing::TempDir;
using velk::testing::write_file;

// Everything the handler is given, and who gave it.
class Collector {
 public:
  FileWatchHandler handler() {
    return [this](const FileWatchItem& item) {
      std::lock_guard g(mu_);
      items_.push_back(item);
      threads_.push_back(std::this_thread::get_id());
      cv_.notify_all();
    };
  }
  // Waits until `pred` holds for the items (at most 10 s); whether it did.
  bool wait(const std::function<bool(const std::vector<FileWatchItem>&)>& pred) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return pred(items_); });
  }
  bool wait_for_event(FileChange kind, std::vector<fs::path> paths, RenameSide side = RenameSide::Both) {
    const FileChangeEvent want{kind, std::move(paths), side};
    return wait([&](const auto& items) {
      return std::any_of(items.begin(), items.end(), [&](const FileWatchItem& i) { return !i.is_error() && i.event == want; });
    });
  }
  bool has_path(const fs::path& p) {
    std::lock_guard g(mu_);
    for (const auto& i : items_)
      for (const auto& q : i.event.paths)
        if (q == p) return true;
    return false;
  }
  std::vector<FileWatchItem> items() {
    std::lock_guard g(mu_);
    return items_;
  }
  std::vector<std::thread::id> threads() {
    std::lock_guard g(mu_);
    return threads_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<FileWatchItem> items_;
  std::vector<std::thread::id> threads_;
};

std::unique_ptr<FileWatcher> make(Collector& c) {
  auto w = file_watch().create(c.handler());
  EXPECT_TRUE(w) << w.error();
  return w ? std::move(*w) : nullptr;
}

void append(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::app | std::ios::binary);
  out << text;
}

TEST(FileWatchHost, OneFolderTellsEachKindOnItsOwnThread) {
  TempDir dir;
  fs::create_directory(dir / "sub");
  Collector c;
  auto w = make(c);
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->watch(dir.path(), false));
  write_file(dir / "a.txt", "one");
  EXPECT_TRUE(c.wait_for_event(FileChange::Create, {dir / "a.txt"}));
  EXPECT_TRUE(c.wait_for_event(FileChange::Modify, {dir / "a.txt"}));
  EXPECT_TRUE(c.wait_for_event(FileChange::Access, {dir / "a.txt"}));  // closed after writing
  fs::rename(dir / "a.txt", dir / "b.txt");
  EXPECT_TRUE(c.wait_for_event(FileChange::Rename, {dir / "a.txt", dir / "b.txt"}));
  fs::remove(dir / "b.txt");
  EXPECT_TRUE(c.wait_for_event(FileChange::Remove, {dir / "b.txt"}));
  // Not recursive: the subfolder's own changes are not told.
  write_file(dir / "sub" / "inner.txt", "x");
  write_file(dir / "marker", "x");
  EXPECT_TRUE(c.wait_for_event(FileChange::Create, {dir / "marker"}));
  EXPECT_FALSE(c.has_path(dir / "sub" / "inner.txt"));
  w->stop();
  for (const auto& id : c.threads()) EXPECT_NE(id, std::this_thread::get_id());
}

TEST(FileWatchHost, RecursiveWatchFollowsNewAndMovedFolders) {
  TempDir dir, outside;
  fs::create_directories(dir / "old" / "deep");
  Collector c;
  auto w = make(c);
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->watch(dir.path(), true));
  // Folders already there.
  write_file(dir / "old" / "deep" / "f", "x");
  EXPECT_TRUE(c.wait_for_event(FileChange::Create, {dir / "old" / "deep" / "f"}));
  // A new tree made at once: its files are told though the folders were not
  // watched yet when they were written.
  fs::create_directories(dir / "new" / "a" / "b");
  write_file(dir / "new" / "a" / "b" / "early.txt", "x");
  EXPECT_TRUE(c.wait_for_event(FileChange::Create, {dir / "new" / "a" / "b" / "early.txt"}));
  write_file(dir / "new" / "a" / "b" / "later.txt", "x");
  EXPECT_TRUE(c.wait_for_event(FileChange::Access, {dir / "new" / "a" / "b" / "later.txt"}));
  // A folder renamed inside the tree keeps being watched under its new name.
  fs::rename(dir / "old", dir / "renamed");
  EXPECT_TRUE(c.wait_for_event(FileChange::Rename, {dir / "old", dir / "renamed"}));
  write_file(dir / "renamed" / "deep" / "g", "x");
  EXPECT_TRUE(c.wait_for_event(FileChange::Create, {dir / "renamed" / "deep" / "g"}));
  // Moved out: one side only; moved in: one side, and its files told.
  fs::rename(dir / "renamed", outside / "gone");
  EXPECT_TRUE(c.wait_for_event(FileChange::Rename, {dir / "renamed"}, RenameSide::From));
  fs::create_directories(outside / "incoming" / "inner");
  write_file(outside / "incoming" / "inner" / "payload.exe", "MZ");
  fs::rename(outside / "incoming", dir / "incoming");
  EXPECT_TRUE(c.wait_for_event(FileChange::Rename, {dir / "incoming"}, RenameSide::To));
  EXPECT_TRUE(c.wait_for_event(FileChange::Create, {dir / "incoming" / "inner" / "payload.exe"}));
  append(dir / "incoming" / "inner" / "payload.exe", "more");
  EXPECT_TRUE(c.wait_for_event(FileChange::Modify, {dir / "incoming" / "inner" / "payload.exe"}));
  // The folder moved away is no longer watched.
  write_file(outside / "gone" / "deep" / "h", "x");
  write_file(dir / "marker", "x");
  EXPECT_TRUE(c.wait_for_event(FileChange::Create, {dir / "marker"}));
  EXPECT_FALSE(c.has_path(dir / "renamed" / "deep" / "h"));
  for (const auto& i : c.items()) EXPECT_FALSE(i.is_error()) << i.error;
}

// The first half of a move waits for its second half only briefly, even
// while other changes keep coming.
TEST(FileWatchHost, AMoveOutIsToldWhileOtherChangesGoOn) {
  TempDir dir, outside;
  Collector c;
  auto w = make(c);
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->watch(dir.path(), false));
  write_file(dir / "f", "x");
  ASSERT_TRUE(c.wait_for_event(FileChange::Access, {dir / "f"}));
  fs::rename(dir / "f", outside / "f");
  constexpr int kWrites = 100;
  for (int i = 0; i < kWrites; ++i) {
    write_file(dir / ("s" + std::to_string(i)), "x");
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(c.wait_for_event(FileChange::Rename, {dir / "f"}, RenameSide::From));
  ASSERT_TRUE(c.wait_for_event(FileChange::Access, {dir / ("s" + std::to_string(kWrites - 1))}));
  const auto items = c.items();
  const auto at = [&](const FileChangeEvent& e) {
    return std::find_if(items.begin(), items.end(), [&](const FileWatchItem& i) { return i.event == e; }) - items.begin();
  };
  EXPECT_LT(at({FileChange::Rename, {dir / "f"}, RenameSide::From}),
            at({FileChange::Access, {dir / ("s" + std::to_string(kWrites - 1))}, RenameSide::Both}));
}

TEST(FileWatchHost, FoldersThatCannotBeWatchedGiveTheReason) {
  TempDir dir;
  write_file(dir / "file", "x");
  Collector c;
  auto w = make(c);
  ASSERT_TRUE(w);
  const auto missing = w->watch(dir / "missing", true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::strerror(ENOENT));
  const auto file = w->watch(dir / "file", false);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error(), std::strerror(ENOTDIR));
  // The watcher still works for a good folder afterwards.
  ASSERT_TRUE(w->watch(dir.path(), false));
  write_file(dir / "ok", "x");
  EXPECT_TRUE(c.wait_for_event(FileChange::Create, {dir / "ok"}));
}

TEST(FileWatchHost, AnOverflowingQueueIsAnEventError) {
  TempDir dir;
  std::mutex gate;
  std::unique_lock hold(gate);
  Collector c;
  auto inner = c.handler();
  auto w = file_watch().create([&](const FileWatchItem& item) {
    { std::lock_guard g(gate); }  // the handler is held until the queue is full
    inner(item);
  });
  ASSERT_TRUE(w) << w.error();
  ASSERT_TRUE((*w)->watch(dir.path(), false));
  // Far more distinct events than the kernel queues (16,384 by default),
  // even after the event thread took its first buffer full.
  std::size_t limit = 16384;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> limit;
  ASSERT_LE(limit, 100000u) << "the kernel queues too many events for this test";
  for (std::size_t i = 0; i <= limit / 2 + 2000; ++i) write_file(dir / std::to_string(i), "x");
  hold.unlock();
  EXPECT_TRUE(c.wait([](const auto& items) {
    return std::any_of(items.begin(), items.end(), [](const FileWatchItem& i) { return i.is_error(); });
  }));
}

// Runs `body` in a child process inside a user namespace of its own whose
// limit of inotify watches is `limit`; the child's exit code, or 77 when
// this machine gives no such namespace.
int with_watch_limit(int limit, const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER) != 0) ::_exit(77);
    write_file("/proc/self/setgroups", "deny");
    if (!write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1") ||
        !write_file("/proc/sys/user/max_inotify_watches", std::to_string(limit)))
      ::_exit(77);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(FileWatchHost, TheWatchLimitFailsTheWatch) {
  TempDir dir, other;
  fs::create_directories(dir / "a" / "b");
  fs::create_directories(other / "x" / "y" / "z");
  const std::string limit_text = "The system's limit of file watches is reached (fs.inotify.max_user_watches).";
  const int code = with_watch_limit(5, [&] {
    Collector c;
    auto w = file_watch().create(c.handler());
    if (!w) return 10;
    if (!(*w)->watch(dir.path(), true)) return 11;  // 3 watches
    // A new tree beyond the limit: told as an event error.
    fs::create_directories(dir / "n1" / "n2" / "n3");
    const bool told = c.wait([&](const auto& items) {
      return std::any_of(items.begin(), items.end(), [&](const FileWatchItem& i) {
        return i.is_error() && i.error.find(limit_text) != std::string::npos;
      });
    });
    if (!told) return 12;
    const auto r = (*w)->watch(other.path(), true);
    if (r || r.error() != limit_text) return 13;
    return 0;
  });
  if (code == 77) GTEST_SKIP() << "no user namespace here to lower the watch limit in";
  EXPECT_EQ(code, 0);
}

TEST(FileWatchHost, StopJoinsAndNothingIsToldAfterIt) {
  TempDir dir;
  Collector c;
  auto w = make(c);
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->watch(dir.path(), true));
  write_file(dir / "before", "x");
  EXPECT_TRUE(c.wait_for_event(FileChange::Create, {dir / "before"}));
  w->stop();
  const std::size_t told = c.items().size();
  write_file(dir / "after", "x");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(c.items().size(), told);
  w->stop();  // a second stop is harmless
  w.reset();
  // A stop asked from the handler itself does not wait for itself.
  std::unique_ptr<FileWatcher> self;
  std::mutex m;
  std::condition_variable cv;
  bool stopped = false;
  auto made = file_watch().create([&](const FileWatchItem&) {
    std::lock_guard g(m);
    if (self) self->stop();
    stopped = true;
    cv.notify_all();
  });
  ASSERT_TRUE(made);
  {
    std::lock_guard g(m);
    self = std::move(*made);
    ASSERT_TRUE(self->watch(dir.path(), false));
  }
  write_file(dir / "again", "x");
  std::unique_lock lock(m);
  EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return stopped; }));
  lock.unlock();
  self->stop();
  self.reset();
}

}  // namespace
}  // namespace velk::platform
