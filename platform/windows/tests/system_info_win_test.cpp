// System information on Windows: one live reading.
#include <gtest/gtest.h>

#include <algorithm>

#include "system_info_checks.h"
#include "velk/platform/system_info.h"
#include "win_text.h"

namespace velk::platform {
namespace {

TEST(SystemInfoWin, ReadingHoldsThisProcessMemoryAndDrives) {
  const SystemSnapshot s = system_info().snapshot();
  testing::expect_plausible_reading(s, static_cast<std::uint32_t>(::GetCurrentProcessId()));
  // The drive roots the system lists with their space, C:\ among them.
  EXPECT_TRUE(std::any_of(s.disks.begin(), s.disks.end(),
                          [](const DiskUsage& d) { return d.mount_point.wstring() == L"C:\\"; }));
}

}  // namespace
}  // namespace velk::platform
