#include "protection/realtime/launch_watcher.h"

#include <gtest/gtest.h>

#include "protection/realtime/tests/realtime_watcher_fixture.h"

namespace velk {
namespace {

namespace fs = std::filesystem;
using platform::ProcessEntry;
using velk::testing::write_file;

class LaunchWatcherTest : public velk::testing::RealtimeWatcherFixture {
 protected:
  void SetUp() override {
    RealtimeWatcherFixture::SetUp();
    write_file(root() / "evil.exe", "velk-marker");
    write_file(root() / "evil.ps1", "velk-marker");
    write_file(root() / "fine.exe", "nothing to see");
    // The realtime state is shared with the watcher, so it is changed under its mutex, which is
    // held until SetUp returns.
    std::lock_guard g(state_->mu);
    state_->state.running = true;
  }
  // `start` lets a test reuse a process id for a different process.
  ProcessEntry process(std::uint32_t pid, std::optional<std::string> image, std::vector<std::string> args,
                       std::uint64_t start = 1) {
    return ProcessEntry{.pid = pid,
                        .parent_pid = 1,
                        .start_time = start,
                        .owner = std::nullopt,
                        .name = "p",
                        .image_path = std::move(image),
                        .arguments = std::move(args)};
  }
  // Declared before the override that refers to it, so it is built first and destroyed last.
  platform::testing::FakeProcessTable table_;
  platform::ScopedOverride<platform::ProcessTable> table_override_{table_};
};

TEST_F(LaunchWatcherTest, NewProcessesHaveTheirImageAndNamedFilesChecked) {
  const std::string evil = (root() / "evil.exe").string();
  table_.put(process(10, evil, {evil}));  // running before the start: never checked
  LaunchWatcher watcher({root()}, state_);
  watcher.prime();
  watcher.pass();
  EXPECT_TRUE(state().findings.empty());

  const std::string script = (root() / "evil.ps1").string();
  // Only the image can match here, as missing.txt is never created.
  table_.put(process(11, evil, {evil, "--now", (root() / "missing.txt").string()}));
  // The image lies in a program folder, so the finding has to come from the script named as an
  // argument.
  table_.put(process(12, "C:\\Program Files\\Tool\\tool.exe", {"C:\\Program Files\\Tool\\tool.exe", script}));
  table_.put(process(13, (root() / "fine.exe").string(), {"fine.exe"}));
  // Has no image path, and its argument points outside the watched root, so it adds no event.
  table_.put(process(14, std::nullopt, {"/usr/bin/env", (tmp_.path() / "outside.ps1").string()}));
  watcher.pass();
  RealtimeState s = state();
  ASSERT_EQ(s.recent_events.size(), 2u);
  // Newest first: pid 12's script, then pid 11's image.
  EXPECT_EQ(s.recent_events[1].source, "exec-launch");
  EXPECT_EQ(s.recent_events[1].pid, 11u);
  EXPECT_EQ(s.recent_events[1].path, evil);
  EXPECT_EQ(s.recent_events[1].command_line, evil + " --now " + (root() / "missing.txt").string());
  EXPECT_EQ(s.recent_events[0].pid, 12u);
  EXPECT_EQ(s.recent_events[0].path, script);
  EXPECT_EQ(s.files_scanned, 2u);

  // A process is looked at once; an id handed out again is a new process.
  watcher.pass();
  EXPECT_EQ(state().recent_events.size(), 2u);
  // Id 10 was known with start time 1; with 99 it is a new process, and its image is now checked.
  table_.put(process(10, evil, {evil}, /*start=*/99));
  watcher.pass();
  s = state();
  ASSERT_EQ(s.recent_events.size(), 3u);
  EXPECT_EQ(s.recent_events[0].pid, 10u);
}

TEST_F(LaunchWatcherTest, TheKnownSetIsBoundedAndStartsOverWhenFull) {
  LaunchWatcher watcher({root()}, state_);
  watcher.prime();
  // These processes have no image and no arguments, so they fill the known set without causing
  // events. The single event at the end can therefore only come from pid 20.
  for (std::uint32_t pid = 5000; pid < 5000 + kKnownProcessesMax; ++pid) table_.put(process(pid, std::nullopt, {}));
  watcher.pass();
  EXPECT_EQ(watcher.known_size(), 1u);  // emptied but for the own process
  const std::string evil = (root() / "evil.exe").string();
  table_.put(process(20, evil, {evil}));
  watcher.pass();  // everything running is new again, pid 20 among them
  EXPECT_EQ(state().recent_events.size(), 1u);
}

TEST(LaunchCommandLine, JoinsWithSpacesAndSystemFoldersAreKnown) {
  // Arguments are joined without quotes, so "b c" can no longer be told from two arguments.
  EXPECT_EQ(launch_command_line({"a", "b c", "d"}), "a b c d");
  // The byte 0xFF is never valid in UTF-8 and is replaced by U+FFFD, whose bytes are EF BF BD.
  EXPECT_EQ(launch_command_line({"x\xff"}), "x\xEF\xBF\xBD");
  EXPECT_TRUE(under_system_program_folder("C:\\Windows\\System32\\cmd.exe"));
  // Forward slashes and lower case must match as well.
  EXPECT_TRUE(under_system_program_folder("c:/program files (x86)/app/a.exe"));
  EXPECT_FALSE(under_system_program_folder("C:\\Users\\u\\Downloads\\a.exe"));
}

}  // namespace
}  // namespace velk
