// Program runs in job objects on Windows.
#include <gtest/gtest.h>

#include <sstream>

#include "velk/platform/process_launcher.h"
#include "velk/testing/files.h"
#include "velk/testing/temp_dir.h"
#include "win_test_support.h"

namespace velk::platform {
namespace {

// Runs the test child program in its various modes through the launcher and compares the outcome:
// captured output, exit code, time-out flag or start error. The child plays the part each case
// needs, such as echoing arguments, flooding both pipes, starting a grandchild or copying its
// input. An outcome with a start error describes no run, so most tests check that field before the
// others.
ProcessLauncher& launcher() { return host_instance<ProcessLauncher>(); }

TEST(WinProcessLauncher, CapturesBothOutputsExitCodeAndArgumentsExactly) {
  // Each argument must reach the program exactly as given.
  const std::string texts[] = {"plain", "two words", "quote \" inside", "trailing backslash\\",
                               "C:\\path with space\\", "back\\\\\"slashes", "", "\xC3\xA9t\xC3\xA9"};
  // Windows passes one command line, which the child splits again. A backslash is special only in
  // front of a quote, so the one ending "trailing backslash\" must be doubled or it would escape
  // the closing quote; the empty text needs a quoted pair to exist at all.
  for (const std::string& text : texts) {
    // The prefix on the second text shows up swapped streams, and 7 cannot be mistaken for a
    // default exit code of 0.
    const LaunchOutcome r = launcher().run({wintest::child_program_text(), {"out", text, "err:" + text, "7"}, 30, std::nullopt});
    ASSERT_FALSE(r.start_error) << *r.start_error;
    EXPECT_EQ(r.stdout_bytes, text);
    EXPECT_EQ(r.stderr_bytes, "err:" + text);
    EXPECT_EQ(r.exit_code, 7);
    EXPECT_FALSE(r.timed_out);
  }
}

TEST(WinProcessLauncher, DrainsBothPipesAtOnce) {
  // 1048576 bytes on each stream is far more than a pipe normally buffers. Reading one pipe to its
  // end before the other would leave the child blocked on the full one until the time limit.
  const LaunchOutcome r = launcher().run({wintest::child_program_text(), {"flood", "1048576"}, 60, std::nullopt});
  ASSERT_FALSE(r.start_error);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.stdout_bytes.size(), 1048576u);
  EXPECT_EQ(r.stderr_bytes.size(), 1048576u);
}

TEST(WinProcessLauncher, TimeOutStopsTheProgramAndWhatItStarted) {
  velk::testing::TempDir dir;
  const auto pid_file = dir / L"grandchild.pid";
  // The limit of 1 has to run out while both programs still sleep, yet leave time for the
  // grandchild's id to reach the file.
  const LaunchOutcome r =
      launcher().run({wintest::child_program_text(), {"spawn-sleep", win::narrow(pid_file.wstring()), "60000"}, 1, std::nullopt});
  ASSERT_FALSE(r.start_error);
  EXPECT_TRUE(r.timed_out);
  // A stopped program has no exit code of its own, so -1 stands in for it.
  EXPECT_EQ(r.exit_code, -1);
  // Stays 0 when the file is missing or empty, and no started program has the id 0.
  unsigned long pid = 0;
  std::istringstream(velk::testing::read_file(pid_file)) >> pid;
  ASSERT_NE(pid, 0u) << "the program did not start its own child";
  // The grandchild was in the same job: it is gone too.
  HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  // A null handle counts as already gone. Ending a process takes a moment, so one that can still
  // be opened gets up to 5 seconds to finish.
  if (h != nullptr) {
    EXPECT_EQ(::WaitForSingleObject(h, 5000), WAIT_OBJECT_0) << "grandchild " << pid << " still runs";
    ::CloseHandle(h);
  }
}

TEST(WinProcessLauncher, StartFailuresCarryTheSystemsCode) {
  const LaunchOutcome missing = launcher().run({"C:\\no\\such\\program.exe", {}, 5, std::nullopt});
  ASSERT_TRUE(missing.start_error);
  EXPECT_NE(missing.start_error->find("(os error"), std::string::npos) << *missing.start_error;
  // The explicit length 3 keeps the NUL; from the literal alone the string would be just "a". A
  // command line ends at its first NUL, so the argument cannot be passed on and the start must
  // fail.
  const LaunchOutcome nul = launcher().run({wintest::child_program_text(), {std::string("a\0b", 3)}, 5, std::nullopt});
  EXPECT_TRUE(nul.start_error);
  // No search: a bare name is not looked up on PATH.
  EXPECT_TRUE(launcher().run({"cmd.exe", {"/c", "exit"}, 5, std::nullopt}).start_error);
}

TEST(WinProcessLauncher, WindowsFolderComesFromTheSystem) {
  wchar_t buf[MAX_PATH + 1];
  const UINT n = ::GetSystemWindowsDirectoryW(buf, MAX_PATH + 1);
  EXPECT_EQ(launcher().windows_directory(), win::narrow(std::wstring_view(buf, n)));
}

TEST(WinProcessLauncher, FeedsTheTextOnStandardInputAndEndsIt) {
  // The child copies until its input ends. A write end left open would keep it waiting and show as
  // a time-out.
  const LaunchOutcome r =
      launcher().run({wintest::child_program_text(), {"cat"}, 30, std::string("line one\nline two\n")});
  ASSERT_FALSE(r.start_error) << *r.start_error;
  EXPECT_EQ(r.stdout_bytes, "line one\nline two\n");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_FALSE(r.timed_out);
}

TEST(WinProcessLauncher, EnvironmentChangesReachOnlyTheChild) {
  ASSERT_TRUE(::SetEnvironmentVariableW(L"VELK_WIN_ENV_DROPPED", L"parent"));
  const auto child_env = [](const std::string& name, EnvironmentChanges changes) {
    LaunchRequest request{wintest::child_program_text(), {"env", name}, 30, std::nullopt};
    request.environment = std::move(changes);
    return launcher().run(request);
  };
  EnvironmentChanges changes;
  changes.remove = {"velk_win_env_dropped"};  // names compare without case
  changes.set = {{"VELK_WIN_ENV_SET", "child only"}};
  const LaunchOutcome set = child_env("VELK_WIN_ENV_SET", changes);
  ASSERT_FALSE(set.start_error) << *set.start_error;
  EXPECT_EQ(set.stdout_bytes, "child only");
  // The removal was given in lower case and still has to hit the parent's variable; 3 is the
  // child's answer for one that is not set.
  EXPECT_EQ(child_env("VELK_WIN_ENV_DROPPED", changes).exit_code, 3);
  // The rest of the environment is inherited, and ours stays as it was.
  EXPECT_EQ(child_env("VELK_WIN_ENV_DROPPED", {}).stdout_bytes, "parent");
  // With no buffer the call returns the size needed, terminator included, so even an empty
  // variable would give 1 and 0 means absent.
  EXPECT_EQ(::GetEnvironmentVariableW(L"VELK_WIN_ENV_SET", nullptr, 0), 0u);
  ::SetEnvironmentVariableW(L"VELK_WIN_ENV_DROPPED", nullptr);
}

}  // namespace
}  // namespace velk::platform
