/*
 * Checks exclusive file locks taken through file_locks(): a second request is refused or made to
 * wait, the lock ends with its holder, and some paths cannot be locked at all. The tests keep two
 * failures apart: busy when somebody else holds the lock, error when the path itself cannot be
 * locked. A lock lasts as long as the lock member of its FileLockResult, so scopes and reset()
 * decide when it is released. Forked children show that it also holds between processes.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "velk/platform/file_lock.h"
#include "velk/platform/file_ops.h"
#include "velk/testing/files.h"
#include "velk/testing/temp_dir.h"

namespace velk::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using velk::testing::read_file;
using velk::testing::TempDir;
using velk::testing::write_file;

FileLockResult try_lock(const fs::path& p) { return file_locks().lock_exclusive(p, LockWait::Try); }

TEST(HostFileLocks, OneHolderAtATimeAndTheFileStays) {
  TempDir dir;
  const fs::path lock = dir / "a.lock";
  {
    FileLockResult first = try_lock(lock);
    ASSERT_TRUE(first.ok()) << first.error.message();
    struct stat st {};
    ASSERT_EQ(::stat(lock.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A second open of the same file, in this process or a child, is refused.
    FileLockResult second = try_lock(lock);
    EXPECT_FALSE(second.ok());
    EXPECT_TRUE(second.busy);
    EXPECT_FALSE(second.error);
    const pid_t child = ::fork();
    // _exit skips the destructors and exit handlers copied from the parent, so the child does not
    // remove the shared TempDir. Its exit code carries the answer: 0 for busy, 1 for anything
    // else.
    if (child == 0) ::_exit(try_lock(lock).busy ? 0 : 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The handle is the open file: the holder may keep text in it.
    ASSERT_FALSE(write_all(first.lock->fd(), std::string_view("holder")));
    EXPECT_EQ(read_file(lock), "holder");
  }
  EXPECT_TRUE(fs::exists(lock));
  EXPECT_EQ(read_file(lock), "holder");
  EXPECT_TRUE(try_lock(lock).ok());
}

TEST(HostFileLocks, WaitBlocksUntilTheHolderLetsGo) {
  TempDir dir;
  const fs::path lock = dir / "w.lock";
  FileLockResult held = try_lock(lock);
  ASSERT_TRUE(held.ok());
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    FileLockResult r = file_locks().lock_exclusive(lock, LockWait::Wait);
    got = r.ok();
  });
  std::this_thread::sleep_for(50ms);
  // A waiter thread that starts late also leaves got false, so a slow machine cannot fail this
  // check; only a lock granted too early can.
  EXPECT_FALSE(got.load());
  held.lock.reset();
  waiter.join();
  EXPECT_TRUE(got.load());
}

TEST(HostFileLocks, AFileLeftBehindWithAnyContentIsNoObstacle) {
  TempDir dir;
  const fs::path lock = dir / "left.lock";
  write_file(lock, "4000000\n");  // a holder's pid, long gone
  FileLockResult r = try_lock(lock);
  ASSERT_TRUE(r.ok()) << r.error.message();
  EXPECT_EQ(read_file(lock), "4000000\n");
}

TEST(HostFileLocks, AHolderKilledOutrightFreesTheLock) {
  TempDir dir;
  const fs::path lock = dir / "killed.lock";
  // The child reports through this pipe once its attempt is over, so the parent never tests the
  // lock before it is taken.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    FileLockResult held = try_lock(lock);
    const char c = held.ok() ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char c = 0;
  // With the parent's write end closed, a child that dies early makes this read return 0 instead
  // of blocking forever.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(c, 'y');
  EXPECT_TRUE(try_lock(lock).busy);
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  // Reaping the child first makes sure its descriptors are closed before the lock is tried again.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_TRUE(fs::exists(lock));
  EXPECT_TRUE(try_lock(lock).ok());
}

TEST(HostFileLocks, OnlyARegularFileIsLockedAndNothingIsFollowed) {
  TempDir dir;
  write_file(dir / "target", "keep");
  fs::create_symlink(dir / "target", dir / "link.lock");
  fs::create_directory(dir / "folder.lock");
  ASSERT_EQ(::mkfifo((dir / "fifo.lock").c_str(), 0600), 0);
  for (const char* name : {"link.lock", "folder.lock", "fifo.lock", "missing/x.lock"}) {
    FileLockResult r = try_lock(dir / name);
    EXPECT_FALSE(r.ok()) << name;
    EXPECT_FALSE(r.busy) << name;
    EXPECT_TRUE(r.error) << name;
  }
  EXPECT_EQ(read_file(dir / "target"), "keep");
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

}  // namespace
}  // namespace velk::platform
