// The blocking pool grows to run blocking work side by side.
#include "support/blocking_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace velk {
namespace {

TEST(BlockingPool, RunsBlockingWorkSideBySide) {
  // Four jobs that can only finish together: the pool must grow to run them
  // at the same time rather than queue them behind one another.
  constexpr int kJobs = 4;
  std::atomic<int> arrived{0}, met{0};
  {
    BlockingPool pool(8);
    for (int i = 0; i < kJobs; ++i)
      pool.submit([&] {
        ++arrived;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (arrived.load() < kJobs && std::chrono::steady_clock::now() < deadline)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (arrived.load() == kJobs) ++met;
      });
  }  // waits for the work handed in
  EXPECT_EQ(met.load(), kJobs);
}

}  // namespace
}  // namespace velk
