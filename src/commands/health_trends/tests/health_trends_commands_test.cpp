// The health-trend commands end to end through velk-invoke: the empty store,
// the capture and what the dispatcher refuses before anything is written,
// and the forecast over planted samples.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "velk/testing/child_process.h"
#include "velk/testing/files.h"
#include "velk/testing/invoke_answers.h"
#include "velk/testing/scoped_env.h"
#include "velk/testing/temp_dir.h"

namespace velk::commands {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// home comes before root because members are initialised in declaration order and root's
// initialiser reads home.path(); swapped, it would use an object not yet built. samples() has to
// name the same trends folder that root puts in OSTEL_TRENDS_ROOT.
struct HealthTrendsCommands : ::testing::Test {
  velk::testing::TempDir home;
  velk::testing::ScopedEnv root{"OSTEL_TRENDS_ROOT", (home.path() / "trends").string()};
  fs::path samples() const { return home.path() / "trends" / "samples.jsonl"; }
};

TEST_F(HealthTrendsCommands, AnEmptyStoreAnswersSevenEmptySeriesAndNoForecast) {
  const auto a = velk::testing::run_invoke_worded(VELK_INVOKE_PATH, {"health_trends_status"}, home.path());
  ASSERT_EQ(a.size(), 1u);
  const json::Value st = velk::testing::worded_json(a[0]);
  ASSERT_TRUE(st.is_object()) << a[0];
  EXPECT_EQ(st.find("sampleCount")->as_uint(), 0u);
  // No samples still means seven series, each with an empty points array rather than a missing
  // one.
  ASSERT_EQ(st.find("series")->as_array().size(), 7u);
  for (const auto& s : st.find("series")->as_array()) EXPECT_TRUE(s.find("points")->as_array().empty());
  EXPECT_FALSE(st.find("forecast")->find("ok")->as_bool());
  EXPECT_THAT(st.find("forecast")->find("phrase")->as_string(), StartsWith("Not enough available free-disk samples"));
  EXPECT_EQ(st.find("storePath")->as_string(), (home.path() / "trends").string());
}

TEST_F(HealthTrendsCommands, BadReadingsAreRefusedBeforeAnythingIsWritten) {
  // The three readings fail on type alone: -1 and 2.5 do not fit the unsigned integer scores, and
  // "12" is a string where freeDiskGb takes a number.
  const auto a = velk::testing::run_invoke_worded(
      VELK_INVOKE_PATH,
      {R"(health_trends_capture {"postureScore":-1})", R"(health_trends_capture {"ostelIndexScore":2.5})",
       R"(health_trends_capture {"freeDiskGb":"12"})"},
      home.path());
  ASSERT_EQ(a.size(), 3u);
  EXPECT_THAT(a[0], StartsWith("err \"invalid args `postureScore`"));
  EXPECT_THAT(a[1], StartsWith("err \"invalid args `ostelIndexScore`"));
  EXPECT_THAT(a[2], StartsWith("err \"invalid args `freeDiskGb`"));
  // The file itself must be absent, so a refused capture may not even leave an empty samples.jsonl
  // behind.
  EXPECT_FALSE(fs::exists(samples()));
}

TEST_F(HealthTrendsCommands, ACaptureStoresExactlyTheReadingsGiven) {
  const auto a = velk::testing::run_invoke_worded(
      VELK_INVOKE_PATH,
      {"health_trends_capture", R"(health_trends_capture {"freeDiskGb":12,"postureScore":70,"ssdWearPct":null,"note":"n"})"},
      home.path());
  ASSERT_EQ(a.size(), 2u);
  EXPECT_THAT(a[0], StartsWith("ok {\"recordedAt\":\""));
  // A capture with no arguments is accepted: its eight readings are stored as null, and the note
  // falls back to its default.
  EXPECT_THAT(a[0], HasSubstr(",\"freeDiskGb\":null,\"diskUsedPct\":null,\"memUsedGb\":null,\"memTotalGb\":null,"
                              "\"swapUsedGb\":null,\"postureScore\":null,\"ostelIndexScore\":null,\"ssdWearPct\":null,"
                              "\"note\":\"manual capture\"}"));
  EXPECT_THAT(velk::testing::worded_json(a[0]).find("sessionId")->as_string(), StartsWith("trends-"));
  // The integer 12 comes back as 12.0 because freeDiskGb is a double, while the whole-number
  // postureScore stays 70; an explicit null for ssdWearPct reads like an absent argument.
  EXPECT_THAT(a[1], HasSubstr(",\"freeDiskGb\":12.0,\"diskUsedPct\":null,"));
  EXPECT_THAT(a[1], HasSubstr(",\"postureScore\":70,\"ostelIndexScore\":null,\"ssdWearPct\":null,\"note\":\"n\"}"));
  // The answer is the stored line.
  const std::string text = velk::testing::read_file(samples());
  // substr(3) cuts the leading "ok ", leaving the record's JSON; the file must hold both records
  // in call order, each closed by a newline.
  EXPECT_EQ(text, a[0].substr(3) + "\n" + a[1].substr(3) + "\n");
}

TEST_F(HealthTrendsCommands, ThreePlantedSamplesGiveTheForecast) {
  std::string text;
  // Free space falls 10 GB every 10 days, which is the slope of -1 GB a day expected below; the
  // remaining 80 GB would then last about 80 days, close to the ~3 months in the phrase.
  for (const auto& [day, free] : {std::pair{"01", 100}, std::pair{"11", 90}, std::pair{"21", 80}}) {
    // The closing newline sits in an ordinary literal after the raw string, because a backslash
    // escape inside a raw string would stay as two characters.
    text += std::string(R"({"recordedAt":"2025-01-)") + day + R"(T00:00:00+00:00","sessionId":"trends-1","freeDiskGb":)" +
            std::to_string(free) + R"(,"note":"planted"})" "\n";
  }
  ASSERT_TRUE(velk::testing::write_file(samples(), text));
  const auto a = velk::testing::run_invoke_worded(VELK_INVOKE_PATH, {"health_trends_forecast", "health_trends_series"},
                                                  home.path());
  ASSERT_EQ(a.size(), 2u);
  const json::Value f = velk::testing::worded_json(a[0]);
  ASSERT_TRUE(f.is_object()) << a[0];
  EXPECT_TRUE(f.find("ok")->as_bool());
  EXPECT_THAT(f.find("phrase")->as_string(), HasSubstr("~3 months (range: 2\u20135)."));
  EXPECT_THAT(f.find("assumptions")->as_string(), HasSubstr("Slope -1.0000 GB/day."));
  const json::Value series = velk::testing::worded_json(a[1]);
  ASSERT_EQ(series.as_array().size(), 7u);
  EXPECT_EQ(series.as_array()[0].find("points")->as_array().size(), 3u);
}

}  // namespace
}  // namespace velk::commands
