// Draws from the system's random source: hex text and numbers below a bound.
#include "support/random.h"

#include <gtest/gtest.h>

#include <array>

#include "fake_random.h"

namespace velk {
namespace {

TEST(RandomBelow, EveryValueBelowTheBoundAndAFailedSourceIsAnError) {
  EXPECT_EQ(*random_below(0), 0u);
  EXPECT_EQ(*random_below(1), 0u);
  std::array<int, 7> seen{};
  for (int i = 0; i < 7000; ++i) {
    Result<std::uint64_t> v = random_below(7);
    ASSERT_TRUE(v);
    ASSERT_LT(*v, 7u);
    ++seen[*v];
  }
  for (int count : seen) EXPECT_GT(count, 800);

  platform::testing::FakeRandom random;
  ScopedOverride<platform::Random> use(random);
  // Eight bytes 0xff: at or above the last whole multiple of 7 below 2^64,
  // so the draw is made again (from the counter, 0, 1, ..., 7).
  random.queue_bytes(std::vector<std::uint8_t>(8, 0xff));
  EXPECT_EQ(*random_below(7), 0x0001020304050607ull % 7);
  random.set_failing(true);
  EXPECT_FALSE(random_below(7));
  EXPECT_FALSE(random_hex(4));
}

}  // namespace
}  // namespace velk
