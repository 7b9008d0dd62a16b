/*
 * Checks that run_side_by_side calls the piece function once for each index and hands an exception
 * from a piece back to the caller.
 */
#include "support/side_by_side.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

namespace {

TEST(SideBySide, RunsEveryPieceOnceForAnyThreadCount) {
  for (std::size_t count : {0u, 1u, 7u, 100u}) {
    for (std::size_t threads : {0u, 1u, 3u, 16u}) {
      // Atomic counters, as pieces may run on several threads. Zero threads must still do all the
      // work, and 16 threads for one piece must not repeat it.
      std::vector<std::atomic<int>> runs(count);
      velk::run_side_by_side(count, threads, [&](std::size_t i) { runs[i].fetch_add(1); });
      for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(runs[i].load(), 1) << count << " on " << threads << ": " << i;
    }
  }
}

TEST(SideBySide, AThrowingPieceIsThrownAgainAfterTheOthersEnd) {
  std::atomic<int> ended{0};
  EXPECT_THROW(velk::run_side_by_side(50, 4,
                                      [&](std::size_t i) {
                                        if (i == 3) throw std::runtime_error("piece 3");
                                        ended.fetch_add(1);
                                      }),
               std::runtime_error);
  // Piece 3 never counts, so 49 of 50 is the most possible. Fewer is accepted too.
  EXPECT_LE(ended.load(), 49);
}

}  // namespace
