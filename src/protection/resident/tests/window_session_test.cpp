// The window-session thread of the resident bootstrap; its own program, since
// the thread is started at most once per process.
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "fake_registry.h"
#include "protection/resident/resident_bootstrap.h"
#include "velk/testing/scoped_env.h"

namespace velk {
namespace {

std::atomic<int> g_runs{0};
char g_name[16] = {};

void recording_loop() {
  ::pthread_getname_np(::pthread_self(), g_name, sizeof g_name);
  g_runs.fetch_add(1);
}

TEST(WindowSession, StartsOnceEvenWithTheResidentDisabledAndInstallsNothing) {
  platform::testing::FakeRegistry registry;
  platform::ScopedOverride<platform::Registry> use_registry(registry);
  velk::testing::ScopedEnv disable("VELK_RESIDENT_DISABLE", "");

  EXPECT_TRUE(ensure_resident_started().ok());  // no loop registered: nothing to start
  set_window_session_loop(&recording_loop);
  EXPECT_TRUE(ensure_resident_started().ok());
  EXPECT_TRUE(ensure_resident_started().ok());
  for (int i = 0; i < 500 && g_runs.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(g_runs.load(), 1);
  EXPECT_STREQ(g_name, "velk-window-ses");  // the first 15 bytes of "velk-window-session"
  EXPECT_TRUE(registry.calls().empty());
}

}  // namespace
}  // namespace velk
