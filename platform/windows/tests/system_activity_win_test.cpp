// System activity on Windows.
#include <gtest/gtest.h>

#include <cwctype>

#include "velk/platform/system_activity.h"
#include "win_text.h"

namespace velk::platform {
namespace {

TEST(SystemActivityWin, ProcessorsDrivesAndProcesses) {
  SystemActivity& s = system_activity();
  EXPECT_GE(s.processor_count(), 1u);
  const auto roots = s.drive_roots();
  ASSERT_FALSE(roots.empty());
  for (const auto& r : roots) {
    const std::wstring w = r.wstring();
    ASSERT_EQ(w.size(), 3u);
    EXPECT_TRUE(std::iswupper(w[0]));
    EXPECT_EQ(w.substr(1), L":\\");
  }
  EXPECT_FALSE(s.process_images().empty());  // this test program at least
}

TEST(SystemActivityWin, PriorityIsLoweredAndStaysLowered) {
  SystemActivity& s = system_activity();
  EXPECT_TRUE(s.lower_process_priority());
  EXPECT_EQ(::GetPriorityClass(::GetCurrentProcess()), static_cast<DWORD>(BELOW_NORMAL_PRIORITY_CLASS));
  EXPECT_TRUE(s.lower_process_priority());
  EXPECT_EQ(::GetPriorityClass(::GetCurrentProcess()), static_cast<DWORD>(BELOW_NORMAL_PRIORITY_CLASS));
}

}  // namespace
}  // namespace velk::platform
