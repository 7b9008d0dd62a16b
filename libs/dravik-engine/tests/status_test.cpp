#include "dravik/status.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "velk/testing/files.h"
#include "velk/testing/temp_dir.h"

namespace velk::dravik {
namespace {

TEST(DravikStatusFile, WritesTheFourteenKeysInOrderAndReadsThemBack) {
  velk::testing::TempDir dir;
  DravikStatus s;
  s.engine = "DRAVIK";
  s.baseline_present = true;
  s.baseline_generation = 3;
  s.equilibrium = 0.75;
  s.verdict = "in balance";
  s.open_findings = 2;
  s.categories = {{Category::Kernel, 0.25, 1.0}, {Category::Handles, 0.5, 0.5}};
  s.updated_unix = 1700000000;
  ASSERT_TRUE(dravik_status_file_write(dir.path(), s));
  EXPECT_EQ(velk::testing::read_file(dir.path() / "dravik-status.json"),
            R"({"engine":"DRAVIK","baselinePresent":true,"baselineGeneration":3,"equilibrium":0.75,)"
            R"("verdict":"in balance","detail":"","openFindings":2,"categories":[{"category":"kernel",)"
            R"("weight":0.25,"health":1.0},{"category":"handles","weight":0.5,"health":0.5}],"sandbox":"",)"
            R"("sandboxIsVirtualMachine":false,"automaticRemediation":false,"processKillAllowed":false,)"
            R"("hostIsolationAllowed":false,"updatedUnix":1700000000})");
  auto back = dravik_status_read(dir.path());
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, s);

  s.equilibrium = std::numeric_limits<double>::infinity();
  ASSERT_TRUE(dravik_status_file_write(dir.path(), s));
  back = dravik_status_read(dir.path());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->equilibrium, std::nullopt);
}

TEST(DravikStatusFile, EveryKeyMayBeAbsentButBrokenFilesAreUnreadable) {
  velk::testing::TempDir dir;
  auto r = dravik_status_read(dir.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "unreadable");

  velk::testing::write_file(dir.path() / "dravik-status.json", "{}");
  r = dravik_status_read(dir.path());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, DravikStatus{});

  for (const char* bad : {"{", R"({"categories":[{"category":"disk","weight":1,"health":1}]})",
                          R"({"categories":[{"category":"files","weight":1}]})", R"({"engine":1})", "{} x"}) {
    velk::testing::write_file(dir.path() / "dravik-status.json", bad);
    EXPECT_FALSE(dravik_status_read(dir.path())) << bad;
  }
}

}  // namespace
}  // namespace velk::dravik
