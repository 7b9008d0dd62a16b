// The live monitor and the optimisation commands end to end on this machine:
// the memory line from /proc/meminfo, no thermal zones, no wear counters, and
// an ipconfig.exe that is not there.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <regex>
#include <string>

#include "commands/monitor/monitor_commands.h"
#include "velk/base/json/parse.h"
#include "velk/testing/child_process.h"
#include "velk/testing/temp_dir.h"

namespace velk::commands {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Values that differ between runs are checked by shape or range, and the fixed sentences are
// compared whole.
TEST(MonitorCommands, LiveSampleOfThisMachine) {
  velk::testing::TempDir home;
  const auto a = velk::testing::run_invoke_worded(VELK_INVOKE_PATH, {"monitor_sample"}, home.path());
  ASSERT_EQ(a.size(), 1u);
  ASSERT_THAT(a[0], StartsWith("ok {\"cpuPercent\":"));
  // Skips the three characters of "ok " so that only the JSON is parsed. The assertion above has
  // already established that prefix.
  const auto v = json::parse(a[0].substr(3));
  ASSERT_TRUE(v.ok());
  const std::string memory = v->find("memoryPressure")->as_string();
  // regex_match must cover the whole string, so extra text before or after the megabyte figure
  // fails the test.
  EXPECT_TRUE(std::regex_match(memory, std::regex("Available [0-9]+ MB"))) << memory;
  EXPECT_EQ(v->find("thermal")->as_string(),
            "Thermal: Unavailable \xE2\x80\x94 MSAcpi_ThermalZoneTemperature not exposed (common on Boot Camp / many "
            "laptops).");
  EXPECT_EQ(v->find("note")->as_string(),
            "SSD wear: Unavailable from storage reliability counters on this machine (common on Boot Camp / USB "
            "bridges). Use Rara Zavidi \xE2\x80\x94 never invent TBW.");
  EXPECT_GT(v->find("memTotalGb")->as_float(), 0.0);
  EXPECT_THAT(v->find("sampledAt")->as_string(), ::testing::EndsWith("+00:00"));
  // Realtime scanning is off in a fresh home: no event count rather than 0.
  EXPECT_EQ(v->find("realtimeEvents"), nullptr) << a[0];
}

// Calls add_realtime_events directly with made-up counters, so no watcher or child process is
// needed.
TEST(MonitorCommands, RealtimeEventsOnlyWhileTheWatcherRuns) {
  struct Case {
    bool running;
    std::uint64_t scanned, skipped;
    std::optional<std::uint64_t> events;
  };
  // The cases in order: a stopped watcher leaves the count out even with 40 and 2 on its counters;
  // a running one with nothing handled reports 0, which is distinct from absent; 40 and 2 add up
  // to 42; and a sum past the 64-bit range stays at UINT64_MAX.
  for (const Case& c : {Case{false, 40, 2, std::nullopt}, Case{true, 0, 0, 0}, Case{true, 40, 2, 42},
                        Case{true, UINT64_MAX - 1, 5, UINT64_MAX}}) {
    RealtimeStatus rt;
    rt.running = c.running;
    rt.files_scanned = c.scanned;
    rt.files_skipped = c.skipped;
    // A new sample for each case, so a count from the previous case cannot carry over into one
    // that expects none.
    diagnostics::LiveSample sample;
    add_realtime_events(sample, rt);
    EXPECT_EQ(sample.realtimeEvents, c.events) << c.running << " " << c.scanned << "+" << c.skipped;
  }
  diagnostics::LiveSample counted;
  counted.realtimeEvents = 42;
  // The closing brace in the expected text pins realtimeEvents as the last member of the encoded
  // sample.
  EXPECT_THAT(json::encode(counted), HasSubstr(",\"realtimeEvents\":42}"));
}

// Covers three different failures: an action whose program cannot be run, an action that does not
// apply on Windows, and a request without its action id.
TEST(MonitorCommands, OptimiseMenuAndActions) {
  velk::testing::TempDir home;
  const auto a = velk::testing::run_invoke_worded(
      VELK_INVOKE_PATH,
      {"optimize_insights", R"(optimize_run {"actionId":"dns_flush"})", R"(optimize_run {"actionId":"spotlight"})",
       "optimize_run {}"},
      home.path());
  ASSERT_EQ(a.size(), 4u);
  EXPECT_THAT(a[0], StartsWith("ok [{\"id\":\"dns\",\"title\":\"Flush DNS cache\","));
  // The middle of the detail is left open. Only the start, the program's name and the end of the
  // answer are fixed.
  EXPECT_THAT(a[1], StartsWith("ok {\"ok\":false,\"summary\":\"ipconfig failed.\",\"detail\":\""));
  EXPECT_THAT(a[1], HasSubstr("ipconfig.exe"));
  EXPECT_THAT(a[1], ::testing::EndsWith("\",\"command\":\"ipconfig /flushdns\"}"));
  EXPECT_EQ(a[2], "ok {\"ok\":false,\"summary\":\"'spotlight' is NotApplicable on Windows.\",\"detail\":\"See Optimize "
                  "insights \xE2\x80\x94 those actions are macOS-only or intentionally unwired.\",\"command\":\"spotlight\"}");
  // The missing id is refused during decoding, so the answer is err and not an ActionResult.
  EXPECT_THAT(a[3], StartsWith("err \"invalid args `actionId` for command `optimize_run`"));
}

}  // namespace
}  // namespace velk::commands
