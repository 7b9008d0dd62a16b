// The Wi-Fi scan and the surveyor's commands end to end through
// velk-invoke on this machine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "velk/base/json/codec.h"
#include "velk/base/json/parse.h"
#include "velk/testing/child_process.h"
#include "velk/testing/invoke_answers.h"
#include "velk/testing/temp_dir.h"

namespace velk::commands {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(WifiSurveyorCommands, TableSurveyRunWalkAndScan) {
  velk::testing::TempDir home;
  // All six commands go to one call, and the answers are matched to them by position, so a new
  // command in the middle shifts every index below.
  const auto a = velk::testing::run_invoke_worded(
      VELK_INVOKE_PATH,
      {"wifi_surveyor_destinations {}", "wifi_surveyor_survey {}",
       R"(wifi_surveyor_run {"kind":"throughput","destinationId":"nowhere"})",
       R"(wifi_surveyor_sample_walk {"locationLabel":""})", "wifi_surveyor_sample_walk {}", "network_wifi_scan {}"},
      home.path());
  ASSERT_EQ(a.size(), 6u);

  const json::Value table = velk::testing::worded_json(a[0]);
  ASSERT_TRUE(table.is_array()) << a[0];
  ASSERT_EQ(table.as_array().size(), 4u);
  for (const json::Value& d : table.as_array()) {
    // Only apple_captive has a URL and offers throughput; the other three destinations must answer
    // a null url and latency alone.
    const bool captive = d.find("id")->as_string() == "apple_captive";
    EXPECT_EQ(d.find("url")->is_string(), captive);
    EXPECT_EQ(json::encode(*d.find("kinds")), captive ? R"(["latency","throughput"])" : R"(["latency"])");
  }

  const json::Value survey = velk::testing::worded_json(a[1]);
  ASSERT_TRUE(survey.is_object()) << a[1];
  EXPECT_FALSE(survey.find("ok")->as_bool());
  // The survey must carry the same table as the destinations command, down to the member order.
  EXPECT_EQ(json::encode(*survey.find("allowedDestinations")), json::encode(table));
  EXPECT_EQ(json::encode(*survey.find("congestion")),
            R"({"available":false,"currentChannel":null,"networksOnCurrent":0,"nearbyCount":0,"nearby":[],"note":"Unavailable on Windows this phase."})");
  EXPECT_THAT(a[1], HasSubstr(R"("walkSamples":[],"recentRuns":[])"));

  const json::Value run = velk::testing::worded_json(a[2]);
  ASSERT_TRUE(run.is_object()) << a[2];
  // An unknown destination is not a command error: the answer is still "ok", with the id echoed in
  // the run and nothing logged.
  EXPECT_EQ(run.find("run")->find("destinationId")->as_string(), "nowhere");
  EXPECT_FALSE(run.find("logged")->as_bool());

  // An empty label is a valid argument and reaches the command's fixed refusal. Leaving the label
  // out fails earlier, while the arguments are read, and so gives a different text.
  EXPECT_EQ(a[3], "err \"Unavailable \xE2\x80\x94 Windows Wi-Fi walk sample not implemented this phase.\"");
  EXPECT_THAT(a[4], StartsWith("err \"invalid args `locationLabel`"));

  const json::Value scan = velk::testing::worded_json(a[5]);
  ASSERT_TRUE(scan.is_object()) << a[5];
  EXPECT_THAT(a[5], HasSubstr(R"("currentRssi":"","currentChannel":"","networks":[])"));
  EXPECT_THAT(scan.find("note")->as_string(), HasSubstr("were not checked."));
}

}  // namespace
}  // namespace velk::commands
