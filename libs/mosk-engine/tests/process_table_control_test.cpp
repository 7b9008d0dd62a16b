// The working process-control back-end over a scripted process table: no
// real process is signalled.
#include <gtest/gtest.h>

#include <fake_process_table.h>

#include "velk/base/scoped_override.h"
#include "velk/mosk/process_control.h"

namespace velk::mosk {
namespace {

using platform::ProcessEntry;
using platform::testing::FakeProcessTable;

// The name is what follows the last slash. Without a slash rfind gives npos, and adding 1 wraps to
// 0, so the whole string is used. The name must be taken before image is moved into image_path.
ProcessEntry entry(std::uint32_t pid, std::uint32_t parent, std::string image) {
  ProcessEntry e;
  e.pid = pid;
  e.parent_pid = parent;
  e.name = image.substr(image.rfind('/') + 1);
  e.image_path = std::move(image);
  return e;
}

// Scripts a small tree: 100 is the parent of 101 and 102, and 200 stands apart. The member order
// matters: the table must exist before the override that points to it, and since members are
// destroyed in reverse, the control goes first, then the override, then the table.
class TableControl : public ::testing::Test {
 protected:
  TableControl() {
    table_.put(entry(100, 1, "/home/u/Downloads/dropper"));
    table_.put(entry(101, 100, "/home/u/Downloads/worker"));
    table_.put(entry(102, 100, "/usr/bin/sleep"));
    table_.put(entry(200, 1, "/usr/bin/other"));
  }
  FakeProcessTable table_;
  ScopedOverride<platform::ProcessTable> use_{table_};
  ProcessTableControl control_;
};

TEST_F(TableControl, ChildrenAndImagesComeFromTheTableAndEachProcessIsHeldOnce) {
  EXPECT_EQ(control_.child_processes(100), (std::vector<std::uint32_t>{101, 102}));
  EXPECT_TRUE(control_.child_processes(101).empty());
  // Id 0 is no entry's parent in the table, so the answer is an empty list and not an error.
  EXPECT_TRUE(control_.child_processes(0).empty());
  EXPECT_EQ(control_.process_image(101), std::optional<std::string>("/home/u/Downloads/worker"));
  EXPECT_EQ(control_.process_image(999), std::nullopt);
  ASSERT_TRUE(control_.suspend_process(101));
  const auto events = table_.events();
  // The image of 101 was read before it was suspended, and both calls share one hold. A second
  // hold could land on a different process if the id had been reused in between.
  EXPECT_EQ(std::count(events.begin(), events.end(), "hold 101"), 1);
  EXPECT_EQ(events.back(), "suspend 101");
}

TEST_F(TableControl, ActionsReachTheHeldProcessAndCountTheSuspended) {
  ASSERT_TRUE(control_.suspend_process(100));
  ASSERT_TRUE(control_.suspend_process(101));
  EXPECT_EQ(control_.suspended_count(), 2u);
  ASSERT_TRUE(control_.resume_process(101));
  EXPECT_EQ(control_.suspended_count(), 1u);
  // Process 100 is still suspended when it is killed, so the kill must also take it out of the
  // count: two, then one after the resume, then zero.
  ASSERT_TRUE(control_.kill_process(100));
  EXPECT_EQ(control_.suspended_count(), 0u);
  EXPECT_EQ(table_.suspended(), std::set<std::uint32_t>{});
  EXPECT_FALSE(table_.is_running(100));
}

TEST_F(TableControl, RefusalsAreFailedErrorsWithTheSystemText) {
  // The refusal is scripted for one id and one action. Its text must come back behind the "failed:
  // " prefix, and a process that refused to be suspended must not be counted as suspended.
  table_.script_refusal(200, "suspend", "Operation not permitted (os error 1)");
  const auto refused = control_.suspend_process(200);
  ASSERT_FALSE(refused);
  EXPECT_EQ(process_control_error_display(refused.error()), "failed: Operation not permitted (os error 1)");
  EXPECT_EQ(control_.suspended_count(), 0u);
  // No such process is in the table; that is a Failed error like a refusal, not an Unsupported
  // one.
  const auto gone = control_.kill_process(999);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), ProcessControlError::Kind::Failed);
  EXPECT_FALSE(control_.kill_process(0));
}

TEST_F(TableControl, AHoldOfAnEndedProcessIsNeverReusedForItsId) {
  ASSERT_TRUE(control_.suspend_process(101));
  table_.remove(101);
  // Nobody resumed or killed 101 through the control, yet the count drops because the process
  // itself has ended.
  EXPECT_EQ(control_.suspended_count(), 0u);
  // A new process with the same id is held afresh.
  table_.put(entry(101, 200, "/usr/bin/new"));
  EXPECT_EQ(control_.process_image(101), std::optional<std::string>("/usr/bin/new"));
  const auto events = table_.events();
  // One hold for the first process and one for its successor. With the old hold still in use the
  // count would stay at 1, and a later action would be aimed at a process that is gone.
  EXPECT_EQ(std::count(events.begin(), events.end(), "hold 101"), 2);
}

TEST(PlatformProcessControl, ThisBuildGetsTheWorkingBackEnd) {
  // The temporary that owns the back-end lives until the end of the full expression, so the raw
  // pointer stays valid for the cast and the comparison.
  EXPECT_NE(dynamic_cast<ProcessTableControl*>(make_platform_process_control().get()), nullptr);
}

}  // namespace
}  // namespace velk::mosk
