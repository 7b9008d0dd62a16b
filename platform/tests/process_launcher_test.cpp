/*
 * Runs real programs, mostly short /bin/sh scripts, through process_launcher() and checks the
 * outcome: captured bytes, exit code, time-out flag or start error. Tests about stopping have the
 * script print its process ids to stdout, then look those ids up afterwards to see that nothing
 * survived. They therefore rely on output captured before the stop still being returned.
 */
#include <velk/platform/process_launcher.h>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "velk/testing/process_probe.h"
#include "velk/testing/scoped_env.h"

namespace velk::platform {
namespace {

LaunchOutcome sh(const std::string& script, std::uint64_t timeout_secs = 30) {
  return process_launcher().run(LaunchRequest{"/bin/sh", {"-c", script}, timeout_secs, std::nullopt});
}

using velk::testing::live_group_members;
using velk::testing::process_gone;

// Reads until the first thing that isn't a number, so "12\n34\n" gives {12, 34} and empty output
// gives an empty list.
std::vector<pid_t> pids_in(const std::string& text) {
  std::vector<pid_t> out;
  std::istringstream in(text);
  long v;
  while (in >> v) out.push_back(static_cast<pid_t>(v));
  return out;
}

TEST(ProcessLauncher, CapturesBothStreamsAndTheExitCode) {
  const auto r = sh("printf 'out\\n'; printf 'err' >&2; exit 3");
  ASSERT_FALSE(r.start_error) << *r.start_error;
  EXPECT_EQ(r.stdout_bytes, "out\n");
  EXPECT_EQ(r.stderr_bytes, "err");
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_FALSE(r.timed_out);
}

TEST(ProcessLauncher, PassesEachArgumentUnchanged) {
  // After the script, "sh" becomes $0 and "$@" starts at the empty string. printf repeats its
  // format for each argument, so the leading '|' in the result is the empty argument arriving
  // intact.
  const std::vector<std::string> args = {"-c", "printf '%s|' \"$@\"", "sh", "", "a b", "q\"uote", "back\\slash\\"};
  const auto r = process_launcher().run(LaunchRequest{"/bin/sh", args, 30, std::nullopt});
  EXPECT_EQ(r.stdout_bytes, "|a b|q\"uote|back\\slash\\|");
}

TEST(ProcessLauncher, DrainsLargeOutputOnBothStreams) {
  // Both amounts are far larger than a pipe holds, and stdout is filled first. A launcher that
  // read stderr to its end before stdout would leave the script blocked.
  const auto r = sh("head -c 3000000 /dev/zero; head -c 2000000 /dev/zero >&2");
  EXPECT_EQ(r.stdout_bytes.size(), 3000000u);
  EXPECT_EQ(r.stderr_bytes.size(), 2000000u);
  EXPECT_EQ(r.exit_code, 0);
}

TEST(ProcessLauncher, ReportsADeathBySignal) {
  // The shell kills itself, so there is no exit status of its own; the expected code is 128 + 9 =
  // 137.
  EXPECT_EQ(sh("kill -9 $$").exit_code, 128 + SIGKILL);
}

TEST(ProcessLauncher, StartFailuresCarryTheSystemMessage) {
  EXPECT_EQ(process_launcher().run(LaunchRequest{"/nonexistent/velk-test", {}, 5, std::nullopt}).start_error,
            "No such file or directory (os error 2)");
  // A Windows path is never looked up relative to the working folder.
  EXPECT_EQ(process_launcher().run(LaunchRequest{"C:\\Windows\\System32\\reg.exe", {}, 5, std::nullopt}).start_error,
            "No such file or directory (os error 2)");
  // The explicit length 3 keeps the NUL inside the string. A C argument would end there, so the
  // launch must fail rather than pass on just "a".
  EXPECT_EQ(process_launcher().run(LaunchRequest{"/bin/sh", {std::string("a\0b", 3)}, 5, std::nullopt}).start_error,
            "Invalid argument (os error 22)");
}

TEST(ProcessLauncher, TimeOutStopsTheWholeGroup) {
  // A few seconds so that even a loaded machine has started both sleeps.
  const auto r = sh("echo $$; sleep 30 & echo $!; sleep 30", 3);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.exit_code, -1);
  const auto pids = pids_in(r.stdout_bytes);
  ASSERT_EQ(pids.size(), 2u) << r.stdout_bytes;
  // The shell's pid, printed first, serves as the group id; this covers the foreground sleep,
  // whose pid is never printed.
  EXPECT_EQ(live_group_members(pids[0]), 0);
  EXPECT_TRUE(process_gone(pids[1]));
}

TEST(ProcessLauncher, ATimeOutOfZeroStopsAtTheFirstCheck) {
  // Zero is a limit that has already passed, not a request for no limit.
  const auto r = sh("sleep 30", 0);
  EXPECT_TRUE(r.timed_out);
}

TEST(ProcessLauncher, NormalEndStopsWhatTheProgramLeftHoldingThePipes) {
  // The background sleep inherits both pipes; the run must still end when
  // the shell does, and take the sleep with it.
  const auto r = sh("sleep 60 & echo $!; echo done >&2", 50);
  // The limit of 50 seconds is shorter than the sleep of 60, so a run that waited for the pipes to
  // close would show up here as timed out.
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.stderr_bytes, "done\n");
  const auto pids = pids_in(r.stdout_bytes);
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_TRUE(process_gone(pids[0]));
}

TEST(ProcessLauncher, StopAllEndsRunsInProgress) {
  std::atomic<bool> done{false};
  LaunchOutcome r;
  std::thread runner([&] {
    r = sh("sleep 30", 60);
    done = true;
  });
  // Repeated because one call could come before the shell has started and find nothing to stop.
  while (!done) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop_all_launched_processes();
  }
  runner.join();
  // r is read only after the join, when the runner has finished writing it. An undisturbed sleep
  // would have given exit code 0.
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 128 + SIGKILL);
}

TEST(ProcessLauncher, HostWindowsDirectoryIsFixed) {
  velk::testing::ScopedEnv system_root("SystemRoot", "D:\\Elsewhere");
  EXPECT_EQ(process_launcher().windows_directory(), "C:\\Windows");
}

}  // namespace
}  // namespace velk::platform
