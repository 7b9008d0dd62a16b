// System activity on Windows.
#include <gtest/gtest.h>

#include <cwctype>
#include <optional>

#include "velk/platform/system_activity.h"
#include "win_text.h"

namespace velk::platform {
namespace {

TEST(SystemActivityWin, ProcessorsDrivesAndProcesses) {
  SystemActivity& s = system_activity();
  EXPECT_GE(s.processor_count(), 1u);
  const auto roots = s.drive_roots();
  ASSERT_FALSE(roots.empty());
  // Each root must be exactly three units, capital letter, colon and backslash, as in "C:\". The
  // size is asserted before the units are indexed.
  for (const auto& r : roots) {
    const std::wstring w = r.wstring();
    ASSERT_EQ(w.size(), 3u);
    EXPECT_TRUE(std::iswupper(w[0]));
    EXPECT_EQ(w.substr(1), L":\\");
  }
}

TEST(SystemActivityWin, PriorityIsLoweredAndStaysLowered) {
  SystemActivity& s = system_activity();
  EXPECT_TRUE(s.lower_process_priority());
  EXPECT_EQ(::GetPriorityClass(::GetCurrentProcess()), static_cast<DWORD>(BELOW_NORMAL_PRIORITY_CLASS));
  // A second call must report success again and leave the class where the first put it, so callers
  // may repeat it without tracking whether it was done.
  EXPECT_TRUE(s.lower_process_priority());
  EXPECT_EQ(::GetPriorityClass(::GetCurrentProcess()), static_cast<DWORD>(BELOW_NORMAL_PRIORITY_CLASS));
}

TEST(SystemActivityWin, PresentDrivesMountedRootsAndPower) {
  SystemActivity& s = system_activity();
  const auto drives = s.present_drives();
  // Bit 0 of the mask stands for A:, so C: is bit 2 and D: is bit 3. The check below turns a
  // root's letter back into its bit with w[0] - L'A'.
  const DWORD mask = ::GetLogicalDrives();
  bool c_seen = false;
  for (const PresentDrive& d : drives) {
    const std::wstring w = d.root.wstring();
    ASSERT_EQ(w.size(), 3u);
    EXPECT_NE(mask & (1u << (w[0] - L'A')), 0u) << d.root;
    EXPECT_EQ(w.substr(1), L":\\");
    if (w[0] == L'C') {
      c_seen = true;
      EXPECT_EQ(d.kind, DriveKind::Fixed);
    }
  }
  EXPECT_TRUE(c_seen);
  // Every present drive but C:, in drive order.
  const auto roots = s.mounted_roots();
  std::vector<std::filesystem::path> want;
  for (int i = 0; i < 26; ++i)
    if ((mask & (1u << i)) != 0 && i != 2) want.emplace_back(std::wstring{static_cast<wchar_t>(L'A' + i), L':', L'\\'});
  EXPECT_EQ(roots, want);
  SYSTEM_POWER_STATUS status{};
  if (::GetSystemPowerStatus(&status)) {
    // The raw status byte is expected unchanged, whatever its value; only a failed system call
    // gives no value.
    EXPECT_EQ(s.ac_line_status(), std::optional<std::uint8_t>(status.ACLineStatus));
  } else {
    EXPECT_EQ(s.ac_line_status(), std::nullopt);
  }
}

}  // namespace
}  // namespace velk::platform
