// Notification balloons on Windows.
#include <gtest/gtest.h>

#include "velk/platform/notifications.h"
#include "win_test_support.h"

namespace velk::platform {
namespace {

// Whether a notification area takes the icon depends on the desktop (wine
// without a display has none): the notice is either shown or honestly
// refused. A shown notice keeps its hidden window while the balloon lasts.
TEST(WinNotifications, ShowsABalloonOrSaysItCouldNot) {
  const bool shown = notifications().show("VELK", "VELK found harmful software in setup.exe.");
  if (!shown) {
    GTEST_SKIP() << "no notification area on this desktop; the notice was refused";
  }
  EXPECT_NE(::FindWindowExW(HWND_MESSAGE, nullptr, L"VelkNotifyWindow", nullptr), nullptr);
}

}  // namespace
}  // namespace velk::platform
