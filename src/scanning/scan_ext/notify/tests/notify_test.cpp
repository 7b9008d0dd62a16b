/*
 * Checks notice wording and dropped notices against a fake service put in place of the platform's.
 */
#include "scanning/scan_ext/notify/notify.h"

#include <gtest/gtest.h>

#include "fake_notifications.h"

namespace velk {
namespace {

TEST(Notifications, NameTheFileAndDropWhatCannotBeShown) {
  platform::testing::FakeNotifications notes;
  ScopedOverride<platform::Notifications> over(notes);
  notify_harmful_found("/home/u/Downloads/setup.exe");
  // "/" has no last component, so the text must fall back to the whole path.
  notify_quarantined("/");
  notes.available = false;
  notify_harmful_found("/tmp/other.exe");
  const auto shown = notes.shown();
  // Stops here on a mismatch, because the lines below index both entries.
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].first, "VELK");
  EXPECT_EQ(shown[0].second, "VELK found harmful software in setup.exe. Review it in Harmful software scan.");
  EXPECT_EQ(shown[1].second,
            "/ was moved into secure quarantine. You can usually restore it from quarantine in Harmful software scan.");
}

}  // namespace
}  // namespace velk
