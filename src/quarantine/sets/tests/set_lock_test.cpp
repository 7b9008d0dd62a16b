// The per-set manifest lock of this process.
#include "quarantine/sets/set_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace velk::quarantine {
namespace {

using namespace std::chrono_literals;

// Two phases: four threads contend for one path to prove exclusion, then a lock held here shows
// which other paths have to wait.
TEST(SetManifestLock, OneSetIsChangedByOneCallerAtATimeAndOtherSetsAreNotHeldUp) {
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto lock = lock_set_manifest("/q/opt-1");
        // fetch_add returns the count before the addition, so anything but 0 means another thread
        // is still between its lock and its fetch_sub.
        if (inside.fetch_add(1) != 0) overlapped = true;
        std::this_thread::yield();
        inside.fetch_sub(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(overlapped.load());

  auto held = lock_set_manifest("/q/opt-1");
  auto other = std::async(std::launch::async, [] { auto l = lock_set_manifest("/q/opt-2"); });
  EXPECT_EQ(other.wait_for(5s), std::future_status::ready);
  // Another spelling of the held path has to wait too; were the raw strings compared, one set
  // could have two holders.
  auto same = std::async(std::launch::async, [] { auto l = lock_set_manifest("/q/./opt-1"); });
  EXPECT_EQ(same.wait_for(50ms), std::future_status::timeout);
  { auto released = std::move(held); }
  EXPECT_EQ(same.wait_for(5s), std::future_status::ready);
}

}  // namespace
}  // namespace velk::quarantine
