/*
 * Puts a watcher handle into the locked slot, stops it under a second lock while counting the stop
 * callback, and checks how the path of the realtime choice file follows from that of the resident
 * preferences.
 */
#include "protection/realtime/realtime.h"

#include <gtest/gtest.h>

#include "velk/testing/scoped_env.h"

namespace velk {
namespace {

TEST(RealtimeWatcherSlot, ReleasingTheHandleEndsTheWatcherOnce) {
  int stops = 0;
  auto state = std::make_shared<SharedRealtimeState>();
  state->state.running = true;
  {
    RealtimeSlotLock slot = lock_realtime_slot();
    slot.watcher() = std::make_unique<RealtimeWatcherHandle>(state, nullptr, [&] { ++stops; });
    EXPECT_EQ(slot.watcher()->dropped_events(), 0u);
    EXPECT_TRUE(slot.watcher()->running());
  }
  // The first lock is gone by now, but the slot still holds the handle, so the watcher goes on.
  EXPECT_EQ(stops, 0);
  {
    RealtimeSlotLock slot = lock_realtime_slot();
    auto flag = slot.watcher()->stop_flag();
    stop_realtime_watcher(*slot.watcher());
    EXPECT_TRUE(flag->load());
    slot.watcher().reset();  // a second stop does nothing
  }
  EXPECT_EQ(stops, 1);
}

TEST(RealtimeChoicePath, BesideTheResidentPreferences) {
  // The folder of this path is kept and its last part is replaced.
  velk::testing::ScopedEnv prefs("VELK_RESIDENT_PREFS", "/some/where/prefs.json");
  EXPECT_EQ(realtime_protection_choice_path(), "/some/where/realtime-protection.json");
}

}  // namespace
}  // namespace velk
