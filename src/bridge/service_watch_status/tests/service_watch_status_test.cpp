// The watch status: idle without a watch, live from the watch's state.
#include <gtest/gtest.h>

#include "bridge/service_watch_status/service_watch_status.h"
#include "velk/testing/temp_dir.h"

namespace velk::bridge {
namespace {

// The watch outlives a single call, so the test stops it first, lest one left running spoil the
// idle check, and again before the temporary folder goes.
TEST(ServiceWatchStatus, IdleWithoutAWatchLiveWithOne) {
  realtime::stop_service_watch_thread();
  // Comparing the whole text also pins the key order and the default interval of 2000.
  EXPECT_EQ(json::encode(service_watch_statement()),
            "{\"running\":false,\"roots\":[],\"intervalMs\":2000,\"ticks\":0,\"filesSeen\":0,\"blocks\":0,"
            "\"unknowns\":0,\"allows\":0,\"pretendsPreExec\":false,"
            "\"note\":\"user-mode ServiceCore watch idle (opt-in; LKG-bounded; not pre-exec)\"}");

  velk::testing::TempDir dir;
  auto started = realtime::start_service_watch_thread({dir.path().string()}, 700);
  ASSERT_TRUE(started) << started.error();
  const ServiceWatchStatus live = service_watch_poll(*started);
  EXPECT_TRUE(live.running);
  EXPECT_EQ(live.roots, std::vector<std::string>{dir.path().string()});
  // The 700 asked for comes back unchanged by the clamp.
  EXPECT_EQ(live.intervalMs, 700u);
  EXPECT_FALSE(live.pretendsPreExec);
  EXPECT_EQ(live.note, kServiceWatchLiveNote);
  // Looks at the watch anew instead of reusing the start's snapshot.
  EXPECT_TRUE(service_watch_statement().running);
  realtime::stop_service_watch_thread();
  EXPECT_EQ(service_watch_statement().note, kServiceWatchIdleNote);
}

}  // namespace
}  // namespace velk::bridge
