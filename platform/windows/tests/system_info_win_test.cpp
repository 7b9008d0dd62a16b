// System information on Windows: one live reading.
#include <gtest/gtest.h>

#include <algorithm>

#include "velk/platform/system_info.h"
#include "win_text.h"

namespace velk::platform {
namespace {

TEST(SystemInfoWin, ReadingHoldsThisProcessMemoryAndDrives) {
  const SystemSnapshot s = system_info().snapshot();
  const auto self = std::find_if(s.processes.begin(), s.processes.end(), [](const ProcessUsage& p) {
    return p.pid == static_cast<std::uint32_t>(::GetCurrentProcessId());
  });
  ASSERT_NE(self, s.processes.end());
  EXPECT_FALSE(self->name.empty());
  EXPECT_GT(self->resident_bytes, 0u);
  EXPECT_GE(self->cpu_percent, 0.0f);
  EXPECT_GT(s.memory_total_bytes, 0u);
  EXPECT_LE(s.memory_available_bytes, s.memory_total_bytes);
  EXPECT_GE(s.cpu_percent, 0.0f);
  EXPECT_LE(s.cpu_percent, 100.0f);
  // Every drive root the system lists with space, C:\ among them.
  const bool c_seen = std::any_of(s.disks.begin(), s.disks.end(), [](const DiskUsage& d) {
    return d.mount_point.wstring() == L"C:\\";
  });
  EXPECT_TRUE(c_seen);
  for (const DiskUsage& d : s.disks) EXPECT_LE(d.available_bytes, d.total_bytes) << d.mount_point;
}

}  // namespace
}  // namespace velk::platform
