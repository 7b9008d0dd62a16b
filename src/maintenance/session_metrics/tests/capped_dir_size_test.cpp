// The capped folder walk: sums, the file budget, the deadline and links.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "fake_clock.h"
#include "maintenance/session_metrics/capped_dir_size.h"
#include "velk/testing/files.h"
#include "velk/testing/temp_dir.h"

namespace velk::maintenance {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void sized_file(const fs::path& p, std::uintmax_t bytes) {
  ASSERT_TRUE(velk::testing::write_file(p, ""));
  fs::resize_file(p, bytes);
}

auto far_deadline() { return platform::clock().monotonic_now() + 1h; }

TEST(CappedDirSize, SumsFilesBelowAFolderAndCountsEachAgainstTheBudget) {
  velk::testing::TempDir t;
  sized_file(t / "a", 100);
  sized_file(t / "sub" / "b", 2000);
  sized_file(t / "sub" / "deeper" / "c", 30);
  fs::create_directories(t / "empty");
  std::uint64_t budget = 10;
  EXPECT_EQ(capped_dir_size(t.path(), far_deadline(), budget), 2130u);
  EXPECT_EQ(budget, 7u);  // three files; folders take nothing
  // A file alone is its own length; a missing path or a spent budget is 0.
  budget = 1;
  EXPECT_EQ(capped_dir_size(t / "a", far_deadline(), budget), 100u);
  EXPECT_EQ(budget, 0u);
  EXPECT_EQ(capped_dir_size(t / "a", far_deadline(), budget), 0u);
  budget = 5;
  EXPECT_EQ(capped_dir_size(t / "nothing", far_deadline(), budget), 0u);
  EXPECT_EQ(budget, 5u);
}

TEST(CappedDirSize, StopsAtTheBudgetWithALowerBound) {
  velk::testing::TempDir t;
  for (int i = 0; i < 10; ++i) sized_file(t / ("f" + std::to_string(i)), 1000);
  std::uint64_t budget = 4;
  EXPECT_EQ(capped_dir_size(t.path(), far_deadline(), budget), 4000u);
  EXPECT_EQ(budget, 0u);
}

TEST(CappedDirSize, StopsAtTheDeadline) {
  velk::testing::TempDir t;
  for (int i = 0; i < 10; ++i) sized_file(t / ("f" + std::to_string(i)), 1000);
  platform::testing::FakeClock clock;
  ScopedOverride<platform::Clock> use(clock);
  std::uint64_t budget = 100;
  EXPECT_EQ(capped_dir_size(t.path(), clock.monotonic_now(), budget), 0u);  // already passed
  EXPECT_EQ(budget, 100u);
  // Every reading moves the clock 1 s: the deadline 5 s ahead is reached
  // part-way, and what was counted by then is the answer.
  const auto deadline = clock.monotonic_now() + 5s;
  clock.set_auto_advance(1s);
  const std::uint64_t got = capped_dir_size(t.path(), deadline, budget);
  EXPECT_GT(got, 0u);
  EXPECT_LT(got, 10000u);
  EXPECT_EQ(got, (100 - budget) * 1000);
}

TEST(CappedDirSize, FollowsLinksInsideTheWalkAndCountsABrokenOneAsNothing) {
  velk::testing::TempDir t;
  sized_file(t / "elsewhere" / "big", 5000);
  fs::create_directories(t / "walked");
  fs::create_directory_symlink(t / "elsewhere", t / "walked" / "to-folder");
  fs::create_symlink(t / "elsewhere" / "big", t / "walked" / "to-file");
  fs::create_symlink(t / "gone", t / "walked" / "broken");
  std::uint64_t budget = 10;
  EXPECT_EQ(capped_dir_size(t / "walked", far_deadline(), budget), 10000u);
  EXPECT_EQ(budget, 8u);
}

}  // namespace
}  // namespace velk::maintenance
