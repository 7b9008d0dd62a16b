#include "support/lock_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <velk/platform/file_ops.h>

#include "fake_file_locks.h"
#include "velk/testing/child_process.h"
#include "velk/testing/files.h"
#include "velk/testing/temp_dir.h"

namespace velk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velk::testing::mode_of;
using velk::testing::TempDir;

// One round of work under the lock: the marker must not exist while we hold
// it, so creating it exclusively proves nobody else is inside.
bool hold_and_check(const fs::path& lock, const fs::path& marker) {
  auto l = LockFile::acquire(lock, "busy", 2000, 1ms);
  if (!l.ok()) return false;
  auto m = platform::create_exclusive(marker, 0600);
  if (!m.ok()) return false;
  std::this_thread::sleep_for(100us);
  m.fd.reset();
  return !platform::remove_file(marker);
}

TEST(LockFile, TwoProcessesNeverHoldItTogether) {
  TempDir dir;
  const auto lock = dir / "store.lock";
  const auto marker = dir / "inside";
  constexpr int kRounds = 300;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (int i = 0; i < kRounds; ++i) {
      if (!hold_and_check(lock, marker)) _exit(1);
    }
    _exit(0);
  }
  int failures = 0;
  for (int i = 0; i < kRounds; ++i) failures += hold_and_check(lock, marker) ? 0 : 1;
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(failures, 0);
  EXPECT_TRUE(fs::exists(lock));  // a lock file is never removed
}

TEST(LockFile, AKeptLockMakesTheOtherGiveUpWithTheCallersMessage) {
  TempDir dir;
  const auto lock = dir / "sub/ledger.lock";
  int ready[2], go[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(go), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto l = LockFile::acquire(lock, "unused");
    char c = l.ok() ? 'y' : 'n';
    if (write(ready[1], &c, 1) != 1) _exit(2);
    if (read(go[0], &c, 1) != 1) _exit(3);
    _exit(0);  // dies holding it: _exit runs no destructors
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  EXPECT_EQ(mode_of(lock), 0600u);

  // The default schedule: 40 tries 25 ms apart.
  auto refused = LockFile::acquire(lock, "the ledger is busy; try again");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "the ledger is busy; try again");
  EXPECT_TRUE(fs::exists(lock));  // the loser never removes the holder's file

  ASSERT_EQ(write(go[1], "x", 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // The holder died without releasing: the file stays, the lock went with it.
  EXPECT_TRUE(fs::exists(lock));
  auto mine = LockFile::acquire(lock, "unexpected", 1);
  ASSERT_TRUE(mine.ok()) << mine.error();
  for (int fd : {ready[0], ready[1], go[0], go[1]}) close(fd);
}

// Another program holds the lock until it is killed outright.
class LockHolder {
 public:
  LockHolder(const fs::path& lock, const fs::path& dir) : out_(dir / "holder.out") {
    pid_ = velk::testing::start_child({VELK_LOCK_HOLDER_PATH, {lock.string()}, velk::testing::environment_without({}), {},
                                       out_, {}});
  }
  ~LockHolder() { kill(); }
  // Whether the holder said it holds the lock (within a few seconds).
  bool holding() const {
    for (int i = 0; i < 500; ++i) {
      const std::string said = velk::testing::read_file(out_);
      if (!said.empty()) return said == "held\n";
      if (velk::testing::wait_child(pid_, 0ms)) return false;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  void kill() {
    velk::testing::stop_child(pid_);  // SIGKILL: nothing of the holder runs after it
    pid_ = -1;
  }

 private:
  fs::path out_;
  pid_t pid_ = -1;
};

TEST(LockFile, AHolderKilledOutrightNeverBlocksTheNext) {
  TempDir dir;
  const auto lock = dir / "ledger.tsv.lock";
  LockHolder holder(lock, dir.path());
  ASSERT_TRUE(holder.holding());
  // Really held by a live process: the caller's text after the retries.
  auto refused = LockFile::acquire(lock, "vault ledger busy", 3, 5ms);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "vault ledger busy");
  holder.kill();
  ASSERT_TRUE(fs::exists(lock));
  auto next = LockFile::acquire(lock, "unexpected", 1);  // at once: no second try
  ASSERT_TRUE(next.ok()) << next.error();
  // And a lock file of the kind that held its creator's pid is no obstacle.
  next->release();
  velk::testing::write_file(lock, "4000000\n");
  EXPECT_TRUE(LockFile::acquire(lock, "unexpected", 1).ok());
}

TEST(LockFile, TriesOnWhileBusyAndGivesUpAtOnceOnAnyOtherFailure) {
  platform::testing::FakeFileLocks fake;
  platform::ScopedOverride<platform::FileLocks> use(fake);
  TempDir dir;
  const auto lock = dir / "x.lock";
  fake.busy_for(lock, 3);
  auto late = LockFile::acquire(lock, "busy", 4, 0ms);
  ASSERT_TRUE(late.ok()) << late.error();
  EXPECT_EQ(fake.calls().size(), 4u);
  EXPECT_EQ(fake.calls().front(), "try " + lock.string());
  late->release();
  EXPECT_FALSE(fake.held(lock));

  fake.busy_for(lock, 3);
  auto given_up = LockFile::acquire(lock, "the ledger is busy", 3, 0ms);
  ASSERT_FALSE(given_up.ok());
  EXPECT_EQ(given_up.error(), "the ledger is busy");
  EXPECT_EQ(fake.calls().size(), 7u);

  fake.fail(lock, std::make_error_code(std::errc::permission_denied));
  auto failed = LockFile::acquire(lock, "cannot lock", 40, 0ms);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "cannot lock");
  EXPECT_EQ(fake.calls().size(), 8u);
}

TEST(LockFile, ReleasedByTheOwnerOnlyAndMovable) {
  TempDir dir;
  const auto lock = dir / "a.lock";
  {
    auto first = LockFile::acquire(lock, "busy");
    ASSERT_TRUE(first.ok());
    LockFile moved = std::move(first.value());
    EXPECT_FALSE(first->held());
    EXPECT_TRUE(moved.held());
    EXPECT_TRUE(fs::exists(lock));
    EXPECT_FALSE(LockFile::acquire(lock, "busy", 1).ok());
  }
  EXPECT_TRUE(fs::exists(lock));  // released, never removed
  auto again = LockFile::acquire(lock, "busy", 1);
  ASSERT_TRUE(again.ok());
  again->release();
  EXPECT_FALSE(again->held());
  EXPECT_TRUE(LockFile::acquire(lock, "busy", 1).ok());
  // A lock whose folder cannot hold files gives the caller's message at once.
  velk::testing::write_file(dir / "file", "x");
  auto bad = LockFile::acquire(dir / "file/x.lock", "cannot lock");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "cannot lock");
}

TEST(LockFile, TheComposedFailureTextCarriesTheLastSystemError) {
  TempDir dir;
  const auto compose = [](std::string_view last) { return "busy (" + std::string(last) + ")"; };
  platform::testing::FakeFileLocks fake;
  ScopedOverride<platform::FileLocks> use(fake);
  fake.busy_for(dir / "a.lock", 3);
  auto busy = LockFile::acquire(dir / "a.lock", compose, 3, 0ms);
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error(), "busy (" + std::make_error_code(std::errc::resource_unavailable_try_again).message() + ")");
  fake.fail(dir / "b.lock", std::make_error_code(std::errc::permission_denied));
  EXPECT_EQ(LockFile::acquire(dir / "b.lock", compose).error(),
            "busy (" + std::make_error_code(std::errc::permission_denied).message() + ")");
  velk::testing::write_file(dir / "file", "x");
  EXPECT_EQ(LockFile::acquire(dir / "file/x.lock", compose).error(),
            "busy (" + std::make_error_code(std::errc::not_a_directory).message() + ")");
}

}  // namespace
}  // namespace velk
