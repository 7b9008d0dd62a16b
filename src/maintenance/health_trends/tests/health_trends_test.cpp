// Health trends: the sample line as written, the reading rules, the seven
// series with their gaps, and the free-disk forecast's cases.
#include "maintenance/health_trends/health_trends.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <string>

#include <fmt/format.h>
#include "fake_clock.h"

#include "velk/testing/files.h"
#include "velk/testing/scoped_env.h"
#include "velk/testing/temp_dir.h"

namespace fs = std::filesystem;
using namespace velk::health_trends;

namespace {

// Gives each test its own store folder and a fixed time. Members are built from top to bottom and
// destroyed in reverse: root needs home's path, and use_clock needs clock, so the order of these
// lines must stay.
struct HealthTrends : ::testing::Test {
  velk::testing::TempDir home;
  // Only the variable is set here; the trends folder itself does not exist yet, so a test that
  // writes also exercises its creation.
  velk::testing::ScopedEnv root{"OSTEL_TRENDS_ROOT", (home.path() / "trends").string()};
  // 1741255200500 ms since the Unix epoch is 2025-03-06 10:00:00.500 UTC, the time the first test
  // expects in recordedAt.
  velk::platform::testing::FakeClock clock{std::chrono::system_clock::time_point(std::chrono::milliseconds(1741255200500))};
  velk::ScopedOverride<velk::platform::Clock> use_clock{clock};
};

// Goes the whole way from capture to file to reader. The raw text is checked before loading,
// because a loaded sample could not show whether a gap was written as null or its key left out.
TEST_F(HealthTrends, ACaptureWritesEveryKeyWithGapsAsNull) {
  TrendReadings r;
  r.freeDiskGb = 100.0;
  r.diskUsedPct = std::numeric_limits<double>::quiet_NaN();  // not finite: a gap
  r.swapUsedGb = 0.25;
  r.postureScore = 0;  // a reading of 0 is a value
  r.ostelIndexScore = 89;
  r.ssdWearPct = 3.0;  // producers never record wear
  capture_trend_sample(r, "field_care_run");
  const std::string text = velk::testing::read_file(home.path() / "trends" / "samples.jsonl");
  // rfind with position 0 returns 0 only when the text starts with the pattern. The pattern stops
  // at "fc-" because the digits after it are not fixed; they are checked below.
  ASSERT_EQ(text.rfind("{\"recordedAt\":\"2025-03-06T10:00:00.500+00:00\",\"sessionId\":\"fc-", 0), 0u) << text;
  // Pins key order and number form: the double 100 is written 100.0, the whole-number score 0
  // stays 0. The closing newline is part of the pattern, since the next append relies on it to
  // start a new line.
  EXPECT_NE(text.find(",\"freeDiskGb\":100.0,\"diskUsedPct\":null,\"memUsedGb\":null,\"memTotalGb\":null,"
                      "\"swapUsedGb\":0.25,\"postureScore\":0,\"ostelIndexScore\":89,\"ssdWearPct\":null,"
                      "\"note\":\"field_care_run\"}\n"),
            std::string::npos)
      << text;
  const auto samples = load_trend_samples();
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples[0].sessionId.substr(0, 3), "fc-");
  // At least, not equal: session numbers strictly increase within the process, so an id handed out
  // earlier can push this one past the clock's value.
  EXPECT_GE(std::stoll(samples[0].sessionId.substr(3)), 1741255200500);
  EXPECT_EQ(samples[0].postureScore, 0u);
  // Masked to the permission bits, the mode must be exactly 0700: full access for the owner and
  // none for group or others.
  EXPECT_EQ(fs::status(home.path() / "trends").permissions() & fs::perms::all, fs::perms::owner_all);
}

// The same failure seen from three sides: the capture swallows it, the append reports it, and the
// status still comes back complete but empty.
TEST_F(HealthTrends, AStoreThatCannotBeMadeIsDroppedByTheCaptureAndFailsTheAppend) {
  // A plain file stands where a parent folder is needed, so "blocker/t" cannot be created.
  ASSERT_TRUE(velk::testing::write_file(home.path() / "blocker", "x"));
  velk::testing::ScopedEnv blocked{"OSTEL_TRENDS_ROOT", (home.path() / "blocker" / "t").string()};
  capture_trend_sample({}, "x");  // returns, telling nothing
  EXPECT_FALSE(append_trend_sample(new_trend_sample("trends-", {}, "x")));
  const HealthTrendsStatus st = build_health_trends_status();
  EXPECT_EQ(st.sampleCount, 0u);
  // With no samples the seven series are still present, each without points, so a reader of the
  // status can count on them.
  EXPECT_EQ(st.series.size(), 7u);
  EXPECT_FALSE(st.forecast.ok);
}

// Builds one line without its line end. free_gb is pasted in unquoted, so "null" gives a JSON null
// and "\"5\"" gives text; tail follows it directly and must begin with a comma. Doubled braces are
// fmt's escape for single ones. sample("j", "0") gives
// {"recordedAt":"j","sessionId":"fc-1","freeDiskGb":0,"note":"n"}.
std::string sample(std::string_view at, std::string_view free_gb, std::string_view tail = "") {
  return fmt::format(R"({{"recordedAt":"{}","sessionId":"fc-1","freeDiskGb":{}{},"note":"n"}})", at, free_gb, tail);
}

TEST(HealthTrendsReading, SkipsDamagedLinesAndStopsAtBytesThatAreNotText) {
  // Each line carries a letter as its time, so the result names the lines that survived. The score
  // limits are tried on both sides: 4294967296 in g is one too large, 4294967295 in i just fits.
  // The byte C3 opens a two-byte UTF-8 sequence that 28 cannot continue, so reading ends there and
  // the well-formed k is lost.
  const std::string text =
      sample("a", "1", R"(,"extra":{"x":[1,2]})") + "\n" +   // unknown key: read
      R"({"recordedAt":"b","sessionId":"s","freeDiskGb":2})" + "\n" +  // no note
      sample("c", "3", R"(,"freeDiskGb":4)") + "\n" +        // a key twice
      sample("d", "\"5\"") + "\n" +                          // text for a number
      sample("e", "6", R"(,"postureScore":-1)") + "\n" +
      sample("f", "7", R"(,"postureScore":1.5)") + "\n" +
      sample("g", "8", R"(,"ostelIndexScore":4294967296)") + "\n" +
      sample("h", "9") + " []\n" +                           // text after the object
      sample("i", "null", R"(,"ostelIndexScore":4294967295)") + "\r\n" +  // CR LF: read
      "\n" + sample("j", "0") + "\n" +
      "\xc3\x28\n" + sample("k", "11") + "\n";
  const auto samples = trend_samples_from_text(text);
  // Joining the letters checks in one comparison which lines were kept and that file order held.
  std::string ats;
  for (const auto& s : samples) ats += s.recordedAt;
  EXPECT_EQ(ats, "aij");
  EXPECT_EQ(samples[1].ostelIndexScore, 4294967295u);
  // The 0 in j is a full disk, not a gap, and must come back as a value.
  EXPECT_EQ(samples[2].freeDiskGb, 0.0);
}

// The second sample has an unreadable time and no readings, yet gets a point in every series: the
// series copy the time as text, and only the forecast needs to parse it.
TEST(HealthTrendsSeries, SevenSeriesWithAPointForEverySample) {
  const auto samples = trend_samples_from_text(sample("2025-01-01T00:00:00+00:00", "10", R"(,"postureScore":80)") + "\n" +
                                               sample("not a time", "null") + "\n");
  const auto series = build_trend_series(samples);
  const std::vector<std::pair<std::string, std::string>> keys = {
      {"storage.free_disk_gb", "GB"}, {"storage.disk_used_pct", "%"}, {"memory.used_gb", "GB"},
      {"memory.swap_gb", "GB"},       {"security.posture_score", "score"}, {"ostel.index_score", "score"},
      {"disk.ssd_wear_pct", "%"}};
  // Stops the test on a mismatch, because the loop indexes both lists by the same i.
  ASSERT_EQ(series.size(), keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(series[i].metricKey, keys[i].first);
    EXPECT_EQ(series[i].unit, keys[i].second);
    EXPECT_EQ(series[i].note, "Unavailable points are gaps (value null) \u2014 never interpolate.");
    ASSERT_EQ(series[i].points.size(), 2u);
    EXPECT_EQ(series[i].points[1].recordedAt, "not a time");
    EXPECT_TRUE(series[i].points[1].unavailable);
    EXPECT_EQ(series[i].points[1].value, std::nullopt);
  }
  EXPECT_EQ(series[0].points[0], (TrendPoint{"2025-01-01T00:00:00+00:00", 10.0, false}));
  // Scores are whole numbers in the sample but doubles in a point, so 80 becomes 80.0, also in the
  // encoded form below.
  EXPECT_EQ(series[4].points[0], (TrendPoint{"2025-01-01T00:00:00+00:00", 80.0, false}));
  EXPECT_EQ(velk::json::encode(series[4].points[0]), R"({"recordedAt":"2025-01-01T00:00:00+00:00","value":80.0,"unavailable":false})");
  // The line has no diskUsedPct key at all; an absent reading counts as a gap just like a null
  // one.
  EXPECT_TRUE(series[1].points[0].unavailable);
}

// Turns pairs of time and free-disk text into samples by way of the real line reader, so "null"
// and "1e308" reach the forecast as they would from the file.
std::vector<TrendSample> at_days(const std::vector<std::pair<std::string, std::string>>& day_and_free) {
  std::string text;
  for (const auto& [at, free] : day_and_free) text += sample(at, free) + "\n";
  return trend_samples_from_text(text);
}

// The three times are written with different offsets but lie 0, 10 and 20 days after the first;
// 02:00+02:00 is midnight UTC. The fit is 100 - 1 * day, zero at day 100, and 100 / 30.44 days a
// month gives 3.2852.
TEST(HealthTrendsForecast, ThreeFallingSamplesReachZeroInAboutThreeMonths) {
  const HealthForecast f = free_disk_forecast(at_days({{"2025-01-01T00:00:00+00:00", "100"},
                                                       {"2025-01-11T00:00:00Z", "90"},
                                                       {"2025-01-21T02:00:00+02:00", "80"}}));
  EXPECT_TRUE(f.ok);
  EXPECT_EQ(f.sampleCount, 3u);
  EXPECT_NEAR(*f.monthsMid, 3.2852, 1e-4);
  // The range divides by the changed slope: 3.2852 / 1.3 = 2.5270 for the faster fall, 3.2852 /
  // 0.7 = 4.6931 for the slower. The phrase shows these as 2 and 5, widening the range outward.
  EXPECT_NEAR(*f.monthsLow, 2.5270, 1e-4);
  EXPECT_NEAR(*f.monthsHigh, 4.6931, 1e-4);
  EXPECT_EQ(f.phrase,
            "At the average free-space change of the last 3 available samples, free space reaches zero in ~3 months "
            "(range: 2\u20135).");
  EXPECT_EQ(f.assumptions,
            "Linear fit on available free_disk_gb only (Unavailable gaps skipped, never interpolated). Slope -1.0000 "
            "GB/day. Range widens slope \u00b130%. Not a calendar date.");
}

TEST(HealthTrendsForecast, CasesWithoutAZeroCrossing) {
  const std::string gap = "Linear fit on available points only; no interpolation of gaps.";
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> samples;
    bool ok;
    std::uint32_t count;
    std::string phrase, assumptions;
  };
  // In the second case the null and "yesterday" drop out, leaving 2 of the 3 needed. In "one
  // second" a fall of 2 GB within 0.9 s would be an enormous slope if taken exactly, but flat is
  // expected. In "slope overflows" the readings themselves sum to 0, while day times reading
  // reaches -2e308, beyond a double's limit of about 1.8e308.
  const std::vector<Case> cases = {
      {"none", {}, false, 0,
       "Not enough available free-disk samples for a forecast (need \u22653; Unavailable gaps do not count).", gap},
      {"two usable among gaps and bad times",
       {{"2025-01-01T00:00:00Z", "5"}, {"2025-01-02T00:00:00Z", "null"}, {"yesterday", "3"}, {"2025-01-03T00:00:00Z", "4"}},
       false, 2, "Not enough available free-disk samples for a forecast (need \u22653; Unavailable gaps do not count).", gap},
      {"one second", {{"2025-01-01T00:00:00Z", "5"}, {"2025-01-01T00:00:00.2Z", "4"}, {"2025-01-01T00:00:00.9Z", "3"}},
       false, 3, "Free disk is essentially flat across available samples \u2014 no zero-crossing forecast.",
       "Slope \u2248 0 on available points."},
      {"rising", {{"2025-01-01T00:00:00Z", "10"}, {"2025-01-02T00:00:00Z", "12"}, {"2025-01-03T00:00:00Z", "14"}}, false,
       3, "Available samples do not show free space declining \u2014 no zero-crossing forecast.",
       "Fitted slope 2.0000 GB/day on available points only."},
      // Sums of such readings overflow: no NaN reaches the phrase.
      {"sums overflow", {{"2025-01-01T00:00:00Z", "1e308"}, {"2025-01-02T00:00:00Z", "1e308"}, {"2025-01-03T00:00:00Z", "1e308"}},
       false, 3, "Free-disk samples are out of range \u2014 no zero-crossing forecast.", gap},
      {"slope overflows", {{"2025-01-01T00:00:00Z", "1e308"}, {"2025-01-02T00:00:00Z", "0"}, {"2025-01-03T00:00:00Z", "-1e308"}},
       false, 3, "Free-disk samples are out of range \u2014 no zero-crossing forecast.", gap},
  };
  // Every check prints the case's name, since all cases share these lines.
  for (const Case& c : cases) {
    const HealthForecast f = free_disk_forecast(at_days(c.samples));
    EXPECT_EQ(f.ok, c.ok) << c.what;
    EXPECT_EQ(f.sampleCount, c.count) << c.what;
    EXPECT_EQ(f.monthsMid, std::nullopt) << c.what;
    EXPECT_EQ(f.monthsHigh, std::nullopt) << c.what;
    EXPECT_EQ(f.phrase, c.phrase) << c.what;
    EXPECT_EQ(f.assumptions, c.assumptions) << c.what;
  }
}

// The fit is -1 - 1 * day, which crosses zero one day before the first sample. Such a negative
// time is given as 0 months, and the forecast still counts as ok.
TEST(HealthTrendsForecast, ALineAlreadyBelowZeroGivesZeroMonths) {
  const HealthForecast f = free_disk_forecast(
      at_days({{"2025-01-01T00:00:00Z", "-1"}, {"2025-01-02T00:00:00Z", "-2"}, {"2025-01-03T00:00:00Z", "-3"}}));
  EXPECT_TRUE(f.ok);
  EXPECT_EQ(f.monthsMid, 0.0);
  EXPECT_EQ(f.monthsLow, 0.0);
  EXPECT_EQ(f.monthsHigh, 0.0);
  EXPECT_EQ(f.phrase,
            "At the average free-space change of the last 3 available samples, free space reaches zero in ~0 months "
            "(range: 0\u20130).");
}

}  // namespace
