// The sample record from a vitals reading: the system disk's figures and
// the rounding of the record.
#include <gtest/gtest.h>

#include <cmath>

#include "care/session_capture/session_capture.h"
#include "fake_system_info.h"

namespace velk::care {
namespace {

constexpr std::uint64_t kGiB = 1ull << 30;

// Feeds the conversion alone, with no fake machine, since it works only on its arguments.
TEST(SessionCapture, RoundsTheReadingAndCountsOnlyTheBusiestListed) {
  diagnostics::VitalsReading r;
  r.cpuPercent = 12.345f;
  r.memUsedGb = 4.996;
  r.memTotalGb = 15.999;
  // 0.125 is exact in binary, so times 100 is exactly 12.5 and tests the rounding of a true half.
  r.swapUsedGb = 0.125;
  r.diskTotalGb = 237.456;
  // Free is 237.456 - 118.5 = 118.956, rounded to 118.96; the share is about 49.9 percent, rounded
  // to 50.
  r.diskUsedGb = 118.5;
  r.topProcesses.resize(5);
  const maintenance::SessionMetrics m = session_metrics_from(r, "2026-01-02T03:04:05+00:00");
  EXPECT_EQ(m.capturedAt, "2026-01-02T03:04:05+00:00");
  EXPECT_DOUBLE_EQ(m.diskTotalGb, 237.46);
  EXPECT_DOUBLE_EQ(m.freeDiskGb, 118.96);
  EXPECT_DOUBLE_EQ(m.diskUsedPct, 50.0);
  EXPECT_DOUBLE_EQ(m.memUsedGb, 5.0);
  EXPECT_DOUBLE_EQ(m.memTotalGb, 16.0);
  EXPECT_DOUBLE_EQ(m.swapUsedGb, 0.13);  // a half, away from zero
  EXPECT_FLOAT_EQ(m.cpuPercent, 12.345f);
  EXPECT_EQ(m.processCount, 5u);

  // A reading with no disk size takes the branch that avoids dividing by zero.
  const maintenance::SessionMetrics none = session_metrics_from(diagnostics::VitalsReading{}, "t");
  EXPECT_EQ(none.diskUsedPct, 0.0);
  EXPECT_EQ(none.freeDiskGb, 0.0);
  EXPECT_EQ(none.diskTotalGb, 0.0);
  EXPECT_EQ(none.processCount, 0u);
}

TEST(SessionCapture, SamplesOverTheProcessorWindowOnTheSystemDisk) {
  platform::SystemSnapshot s;
  s.memory_total_bytes = 8 * kGiB;
  s.memory_available_bytes = 2 * kGiB;
  s.cpu_percent = 42.5f;
  // The two disks give different answers: "/" would be 60 percent used, "/home" is 300 of 400, or
  // 75.
  s.disks = {{"/", 100 * kGiB, 40 * kGiB, 40 * kGiB}, {"/home", 400 * kGiB, 100 * kGiB, 100 * kGiB}};
  // Two processes are below the cap of five, so here the count equals the whole table.
  s.processes = {{1, "a", 1, 0}, {2, "b", 2, 0}};
  platform::testing::FakeSystemInfo info(s);
  ScopedOverride<platform::SystemInfo> use(info);
  const maintenance::SessionMetrics m = capture_session_metrics();
  // The fake keeps the window it was asked for, which shows that the sampler passed the processor
  // window on.
  EXPECT_EQ(info.last_window, platform::kProcessorWindow.count());
  EXPECT_DOUBLE_EQ(m.diskTotalGb, 400.0);  // no C: drive: the largest disk
  EXPECT_DOUBLE_EQ(m.freeDiskGb, 100.0);
  EXPECT_DOUBLE_EQ(m.diskUsedPct, 75.0);
  EXPECT_DOUBLE_EQ(m.memUsedGb, 6.0);
  EXPECT_FLOAT_EQ(m.cpuPercent, 42.5f);
  EXPECT_EQ(m.processCount, 2u);
  EXPECT_TRUE(m.capturedAt.ends_with("+00:00")) << m.capturedAt;
}

}  // namespace
}  // namespace velk::care
