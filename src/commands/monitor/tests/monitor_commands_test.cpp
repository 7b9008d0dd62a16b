// The live monitor and the optimisation commands end to end on this machine:
// the memory line from /proc/meminfo, no thermal zones, no wear counters, and
// an ipconfig.exe that is not there.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "velk/base/json/parse.h"
#include "velk/testing/child_process.h"
#include "velk/testing/temp_dir.h"

namespace velk::commands {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(MonitorCommands, LiveSampleOfThisMachine) {
  velk::testing::TempDir home;
  const auto a = velk::testing::run_invoke_worded(VELK_INVOKE_PATH, {"monitor_sample"}, home.path());
  ASSERT_EQ(a.size(), 1u);
  ASSERT_THAT(a[0], StartsWith("ok {\"cpuPercent\":"));
  const auto v = json::parse(a[0].substr(3));
  ASSERT_TRUE(v.ok());
  const std::string memory = v->find("memoryPressure")->as_string();
  EXPECT_TRUE(std::regex_match(memory, std::regex("Available [0-9]+ MB"))) << memory;
  EXPECT_EQ(v->find("thermal")->as_string(),
            "Thermal: Unavailable \xE2\x80\x94 MSAcpi_ThermalZoneTemperature not exposed (common on Boot Camp / many "
            "laptops).");
  EXPECT_EQ(v->find("note")->as_string(),
            "SSD wear: Unavailable from storage reliability counters on this machine (common on Boot Camp / USB "
            "bridges). Use Rara Zavidi \xE2\x80\x94 never invent TBW.");
  EXPECT_GT(v->find("memTotalGb")->as_float(), 0.0);
  EXPECT_THAT(v->find("sampledAt")->as_string(), ::testing::EndsWith("+00:00"));
}

TEST(MonitorCommands, OptimiseMenuAndActions) {
  velk::testing::TempDir home;
  const auto a = velk::testing::run_invoke_worded(
      VELK_INVOKE_PATH,
      {"optimize_insights", R"(optimize_run {"actionId":"dns_flush"})", R"(optimize_run {"actionId":"spotlight"})",
       "optimize_run {}"},
      home.path());
  ASSERT_EQ(a.size(), 4u);
  EXPECT_THAT(a[0], StartsWith("ok [{\"id\":\"dns\",\"title\":\"Flush DNS cache\","));
  EXPECT_THAT(a[1], StartsWith("ok {\"ok\":false,\"summary\":\"ipconfig failed.\",\"detail\":\""));
  EXPECT_THAT(a[1], HasSubstr("ipconfig.exe"));
  EXPECT_THAT(a[1], ::testing::EndsWith("\",\"command\":\"ipconfig /flushdns\"}"));
  EXPECT_EQ(a[2], "ok {\"ok\":false,\"summary\":\"'spotlight' is NotApplicable on Windows.\",\"detail\":\"See Optimize "
                  "insights \xE2\x80\x94 those actions are macOS-only or intentionally unwired.\",\"command\":\"spotlight\"}");
  EXPECT_THAT(a[3], StartsWith("err \"invalid args `actionId` for command `optimize_run`"));
}

}  // namespace
}  // namespace velk::commands
