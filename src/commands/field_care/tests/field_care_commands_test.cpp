// The session-metrics snapshot and the space lens end to end through
// velk-invoke, the lens over a home folder laid out by the test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "velk/base/json/parse.h"
#include "velk/testing/child_process.h"
#include "velk/testing/files.h"
#include "velk/testing/scoped_env.h"
#include "velk/testing/temp_dir.h"

namespace velk::commands {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;

TEST(FieldCareCommands, SnapshotCountsEveryRunningProcess) {
  velk::testing::TempDir home;
  const auto a = velk::testing::run_invoke_worded(VELK_INVOKE_PATH, {"session_metrics_snapshot"}, home.path());
  ASSERT_EQ(a.size(), 1u);
  ASSERT_THAT(a[0], StartsWith("ok {\"capturedAt\":\""));
  const auto v = json::parse(a[0].substr(3));
  ASSERT_TRUE(v.ok());
  std::vector<std::string> keys;
  for (const auto& m : v->as_object()) keys.push_back(m.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"capturedAt", "freeDiskGb", "diskTotalGb", "diskUsedPct", "memUsedGb",
                                            "memTotalGb", "cpuPercent", "processCount", "swapUsedGb"}));
  // The count of the whole table, not of the five busiest: this test, its
  // runner and velk-invoke alone make more than a handful here.
  EXPECT_GT(v->find("processCount")->as_uint(), 5u);
  EXPECT_GT(v->find("diskTotalGb")->as_float(), 0.0);
}

TEST(FieldCareCommands, SpaceLensKeepsTheFirstSizeThatRoundsToFiveHundredths) {
  velk::testing::TempDir home;
  velk::testing::ScopedEnv env("USERPROFILE", std::nullopt);
  for (const auto& [name, bytes] : {std::pair{"kept.bin", 53'687'092u}, std::pair{"dropped.bin", 53'687'091u}}) {
    const fs::path p = home.path() / "Downloads" / name;
    ASSERT_TRUE(velk::testing::write_file(p, ""));
    fs::resize_file(p, bytes);
  }
  const auto a = velk::testing::run_invoke_worded(VELK_INVOKE_PATH, {"space_lens_scan"}, home.path());
  ASSERT_EQ(a.size(), 1u);
  ASSERT_THAT(a[0], StartsWith("ok {\"entries\":[{\"label\":\"kept.bin\",\"path\":\""));
  const auto v = json::parse(a[0].substr(3));
  ASSERT_TRUE(v.ok());
  const json::Array& entries = v->find("entries")->as_array();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].find("sizeGb")->as_float(), 0.05);
  EXPECT_EQ(entries[0].find("root")->as_string(), "Downloads");
}

}  // namespace
}  // namespace velk::commands
