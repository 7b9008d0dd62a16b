// Terminating a held process and starting a detached one.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <iterator>
#include <optional>
#include <thread>
#include <vector>

#include <velk/platform/process_launcher.h>
#include <velk/platform/process_table.h>

#include "velk/testing/child_process.h"
#include "velk/testing/process_probe.h"
#include "velk/testing/temp_dir.h"

namespace velk::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The hold is taken while the child lives and is used again after its end, to show that it stays
// bound to that one process.
TEST(HeldProcess, TerminateEndsTheHeldProcessAndReportsOneThatIsGone) {
  const pid_t child = velk::testing::start_child({"/bin/sleep", {"30"}, velk::testing::environment_without({}), {}, {}, {}});
  ASSERT_GT(child, 0);
  auto held = process_table().hold(static_cast<std::uint32_t>(child));
  const LaunchOutcome killed = held->terminate();
  EXPECT_FALSE(killed.start_error);
  EXPECT_EQ(killed.exit_code, 0);
  // A death by signal is reported as 128 plus the signal number, here 128 + 9 = 137. Waiting comes
  // before the is_running check because a killed child remains as a zombie until its parent
  // collects it.
  EXPECT_EQ(velk::testing::wait_child(child, 5s), 128 + SIGKILL);
  EXPECT_FALSE(process_table().is_running(static_cast<std::uint32_t>(child)));
  // The same hold after the end: a failed kill, never another process.
  EXPECT_NE(held->terminate().exit_code, 0);
}

// Gives the state letter from the process's stat line, or '?' when the file is missing or too
// short.
char state_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may itself contain ')', so the last one is taken. In "42 (sleep) S 1" it is
  // at index 9 and the state letter at 11.
  const std::size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

// Signals take effect some time after they are sent, so the state is polled, 200 times 10 ms
// apart, about two seconds in all.
bool reaches_state(pid_t pid, char wanted) {
  for (int i = 0; i < 200; ++i) {
    if (state_of(pid) == wanted) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(HeldProcess, SuspendResumeAndKillReachTheHeldProcess) {
  const pid_t child = velk::testing::start_child({"/bin/sleep", {"30"}, velk::testing::environment_without({}), {}, {}, {}});
  ASSERT_GT(child, 0);
  auto held = process_table().hold(static_cast<std::uint32_t>(child));
  EXPECT_FALSE(held->ended());
  const auto entry = held->look_up();
  ASSERT_TRUE(entry);
  // The child was started directly by this test, so both ways of asking for the parent must name
  // this process.
  EXPECT_EQ(entry->parent_pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(process_table().parent_id(static_cast<std::uint32_t>(child)), static_cast<std::uint32_t>(::getpid()));

  // An empty answer means success; a failure carries the system's text.
  EXPECT_EQ(held->suspend(), std::nullopt);
  // Waiting for the stopped state first matters: otherwise the 'S' seen after resume could be the
  // sleep from before the stop.
  EXPECT_TRUE(reaches_state(child, 'T'));
  EXPECT_EQ(held->resume(), std::nullopt);
  EXPECT_TRUE(reaches_state(child, 'S'));
  EXPECT_EQ(held->kill(), std::nullopt);
  EXPECT_EQ(velk::testing::wait_child(child, 5s), 128 + SIGKILL);

  // Collected: the hold answers the system's refusal and never a new process
  // that may have the id by now.
  EXPECT_TRUE(held->ended());
  EXPECT_FALSE(held->look_up());
  // The refusal must come back as a message, since the process has been collected and there is
  // nothing left to signal.
  const auto refused = held->suspend();
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->find("os error"), std::string::npos) << *refused;
}

TEST(ProcessTable, ChildrenComeFromTheParentIds) {
  velk::testing::TempDir dir;
  // The shell creates this file after starting both background sleeps, so its presence means that
  // the children have been forked.
  const fs::path ready = dir / "ready";
  // A shell of this test with two children of its own.
  const std::string script = "sleep 30 & sleep 30 & : > " + ready.string() + "; wait";
  const pid_t shell = velk::testing::start_child({"/bin/sh", {"-c", script}, velk::testing::environment_without({}), {}, {}, {}});
  ASSERT_GT(shell, 0);
  for (int i = 0; i < 400 && !fs::exists(ready); ++i) std::this_thread::sleep_for(10ms);
  std::vector<std::uint32_t> kids;
  // Asks again for up to about two seconds, until both children are listed.
  for (int i = 0; i < 200 && kids.size() < 2; ++i) {
    kids = process_table().children(static_cast<std::uint32_t>(shell));
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(kids.size(), 2u);
  // The list comes in ascending id order.
  EXPECT_LT(kids[0], kids[1]);
  for (const std::uint32_t kid : kids) {
    EXPECT_EQ(process_table().parent_id(kid), static_cast<std::uint32_t>(shell));
    // Ending both sleeps lets the shell's "wait" return. Without operands it yields 0, which is
    // the exit code expected below.
    EXPECT_EQ(process_table().hold(kid)->kill(), std::nullopt);
  }
  EXPECT_EQ(velk::testing::wait_child(shell, 5s), 0);
  // Linux gives 0 as the parent of its first processes, yet 0 is no process, so it has no children
  // here.
  EXPECT_TRUE(process_table().children(0).empty());
}

// hold() still returns an object for an unusable id; the failure shows only in terminate(), as a
// start error and not as an exit code.
TEST(HeldProcess, AnIdWithNoProcessCannotBeHeld) {
  const LaunchOutcome r = process_table().hold(0)->terminate();
  EXPECT_TRUE(r.start_error);
}

TEST(HeldProcess, StartTimesTurnIntoUnixSeconds) {
  auto self = process_table().look_up(static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(self && self->start_time);
  auto secs = process_table().start_time_unix_seconds(*self->start_time);
  ASSERT_TRUE(secs);
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  // One second of slack covers rounding. The lower bound of a day catches a wrong tick rate or
  // boot time, which would move the result far into the past.
  EXPECT_LE(*secs, now + 1);
  EXPECT_GT(*secs, now - 24 * 3600);
}

TEST(DetachedStart, TheProgramRunsInItsOwnSessionWithNullStreams) {
  velk::testing::TempDir dir;
  const fs::path out = dir / "seen";
  // The line is written under a temporary name and then renamed, so once the file exists it is
  // complete. "$$" means the shell itself even inside "$( )", so the links are those of the
  // launched program's own streams. The final exec keeps the process id, which makes the recorded
  // pid that of the sleep.
  const std::string script = "echo \"$$ $(ps -o sid= -p $$) $(readlink /proc/$$/fd/0) $(readlink /proc/$$/fd/1)\" > " +
                             out.string() + ".tmp; mv " + out.string() + ".tmp " + out.string() + "; exec sleep 30";
  ASSERT_FALSE(process_launcher().start_detached("/bin/sh", {"-c", script}));
  for (int i = 0; i < 200 && !fs::exists(out); ++i) std::this_thread::sleep_for(25ms);
  std::ifstream in(out);
  long pid = 0, sid = 0;
  std::string stdin_target, stdout_target;
  in >> pid >> sid >> stdin_target >> stdout_target;
  ASSERT_GT(pid, 0);
  EXPECT_GT(sid, 0);
  // getsid(0) is the session of this test.
  EXPECT_NE(::getsid(0), sid);  // a session of its own
  EXPECT_EQ(stdin_target, "/dev/null");
  EXPECT_EQ(stdout_target, "/dev/null");
  auto entry = process_table().look_up(static_cast<std::uint32_t>(pid));
  ASSERT_TRUE(entry);
  // Because the parent is another process, wait_child cannot collect it; its end is checked
  // through process_gone instead.
  EXPECT_NE(entry->parent_pid, static_cast<std::uint32_t>(::getpid()));  // not our child to collect
  EXPECT_EQ(process_table().hold(static_cast<std::uint32_t>(pid))->terminate().exit_code, 0);
  EXPECT_TRUE(velk::testing::process_gone(static_cast<pid_t>(pid)));
}

TEST(DetachedStart, AProgramThatCannotStartGivesTheSystemMessage) {
  auto error = process_launcher().start_detached("/nonexistent/velk-program", {});
  ASSERT_TRUE(error);
  // Error 2 is ENOENT. The launch failure has to travel back to the caller even though the program
  // would run detached.
  EXPECT_NE(error->find("(os error 2)"), std::string::npos) << *error;
  // A path that is not absolute is refused as well.
  EXPECT_TRUE(process_launcher().start_detached("relative", {}));
}

}  // namespace
}  // namespace velk::platform
