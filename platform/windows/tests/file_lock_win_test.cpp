// File locks on Windows: one holder at a time, in this process and across
// processes, and a holder killed outright leaves the lock free.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "velk/platform/file_lock.h"
#include "velk/platform/file_ops.h"
#include "velk/testing/files.h"
#include "velk/testing/temp_dir.h"
#include "win_test_support.h"

namespace velk::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

FileLockResult try_lock(const fs::path& p) { return host_instance<FileLocks>().lock_exclusive(p, LockWait::Try); }

// The test child in "lock" mode, its standard output on a pipe.
struct LockingChild {
  win::Handle process;
  win::Handle out;
};

LockingChild start_locking_child(const fs::path& lock) {
  LockingChild child;
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  if (!::CreatePipe(&read_end, &write_end, &sa, 0)) return child;
  ::SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  child.out.reset(read_end);
  win::Handle writer(write_end);
  std::wstring line = L"\"" + wintest::child_program().wstring() + L"\" lock \"" + lock.wstring() + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = writer.get();
  si.hStdError = writer.get();
  si.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  PROCESS_INFORMATION pi{};
  if (::CreateProcessW(wintest::child_program().c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                       nullptr, nullptr, &si, &pi)) {
    ::CloseHandle(pi.hThread);
    child.process.reset(pi.hProcess);
  }
  return child;
}

TEST(WinFileLocks, OneHolderAtATimeAndTheFileStays) {
  velk::testing::TempDir dir;
  const fs::path lock = dir / L"a.lock";
  {
    FileLockResult first = try_lock(lock);
    ASSERT_TRUE(first.ok()) << first.error.message();
    FileLockResult second = try_lock(lock);
    EXPECT_FALSE(second.ok());
    EXPECT_TRUE(second.busy);
    EXPECT_FALSE(second.error);
    // The holder writes through its own handle.
    EXPECT_FALSE(write_all(first.lock->fd(), std::string_view("holder")));
  }
  EXPECT_TRUE(fs::exists(lock));
  EXPECT_EQ(velk::testing::read_file(lock), "holder");
  FileLockResult again = try_lock(lock);
  ASSERT_TRUE(again.ok());

  // Wait blocks until the holder lets go.
  std::atomic<bool> got{false};
  std::thread waiter([&] { got = host_instance<FileLocks>().lock_exclusive(lock, LockWait::Wait).ok(); });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(got.load());
  again.lock.reset();
  waiter.join();
  EXPECT_TRUE(got.load());

  // A folder is no lock file, and a missing folder is an error, not "busy".
  for (const fs::path& bad : {fs::path(dir.path()), dir / L"missing" / L"x.lock"}) {
    FileLockResult r = try_lock(bad);
    EXPECT_FALSE(r.ok());
    EXPECT_FALSE(r.busy);
    EXPECT_TRUE(r.error);
  }
}

TEST(WinFileLocks, AHolderKilledOutrightLeavesTheLockFree) {
  velk::testing::TempDir dir;
  const fs::path lock = dir / L"ledger.tsv.lock";
  velk::testing::write_file(lock, "4000000\n");  // left by an earlier kind of holder: no obstacle
  LockingChild child = start_locking_child(lock);
  ASSERT_TRUE(child.process);
  char said[4] = {};
  DWORD got = 0;
  ASSERT_TRUE(::ReadFile(child.out.get(), said, sizeof said, &got, nullptr));
  ASSERT_EQ(std::string(said, got), "held");
  FileLockResult refused = try_lock(lock);
  EXPECT_TRUE(refused.busy);

  ASSERT_TRUE(::TerminateProcess(child.process.get(), 9));
  ASSERT_EQ(::WaitForSingleObject(child.process.get(), 10000), WAIT_OBJECT_0);
  EXPECT_TRUE(fs::exists(lock));
  FileLockResult next = try_lock(lock);
  ASSERT_TRUE(next.ok()) << next.error.message();
}

}  // namespace
}  // namespace velk::platform
