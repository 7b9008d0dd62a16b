#include "protection/realtime/realtime.h"

#include <gtest/gtest.h>

#include "velk/testing/scoped_env.h"

namespace velk {
namespace {

TEST(RealtimeWatcherSlot, ReleasingTheHandleEndsTheWatcherAndTheDefaultStarterRefuses) {
  int stops = 0;
  auto state = std::make_shared<RealtimeWatcherState>();
  state->running = true;
  {
    RealtimeSlotLock slot = lock_realtime_slot();
    slot.watcher() = std::make_unique<RealtimeWatcher>(state, nullptr, [&] { ++stops; });
    EXPECT_EQ(slot.watcher()->dropped_events(), 0u);
  }
  EXPECT_EQ(stops, 0);
  lock_realtime_slot().watcher().reset();
  EXPECT_EQ(stops, 1);

  auto started = realtime_watch_roots({"/nowhere"});
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error(), "Realtime watcher is not available in this build.");
}

TEST(RealtimeChoicePath, BesideTheResidentPreferences) {
  velk::testing::ScopedEnv prefs("VELK_RESIDENT_PREFS", "/some/where/prefs.json");
  EXPECT_EQ(realtime_protection_choice_path(), "/some/where/realtime-protection.json");
}

}  // namespace
}  // namespace velk
