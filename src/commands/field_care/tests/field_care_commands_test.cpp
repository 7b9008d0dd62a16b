// The field-care commands end to end through velk-invoke: the session-metrics
// snapshot, the space lens, and the visit with its events, gate and purge.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "velk/base/json/parse.h"
#include "velk/base/json/writer.h"
#include "velk/testing/child_process.h"
#include "velk/testing/files.h"
#include "velk/testing/invoke_answers.h"
#include "velk/testing/scoped_env.h"
#include "velk/testing/temp_dir.h"

namespace velk::commands {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;

// The answer is checked as parsed JSON, since its values depend on the machine; just the keys and
// two lower bounds are fixed.
TEST(FieldCareCommands, SnapshotCountsEveryRunningProcess) {
  velk::testing::TempDir home;
  const auto a = velk::testing::run_invoke_worded(VELK_INVOKE_PATH, {"session_metrics_snapshot"}, home.path());
  ASSERT_EQ(a.size(), 1u);
  ASSERT_THAT(a[0], StartsWith("ok {\"capturedAt\":\""));
  // Drops the three characters "ok " in front of the JSON.
  const auto v = json::parse(a[0].substr(3));
  ASSERT_TRUE(v.ok());
  std::vector<std::string> keys;
  for (const auto& m : v->as_object()) keys.push_back(m.first);
  // Comparing vectors pins the order of the keys as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"capturedAt", "freeDiskGb", "diskTotalGb", "diskUsedPct", "memUsedGb",
                                            "memTotalGb", "cpuPercent", "processCount", "swapUsedGb"}));
  // The count of the whole table, not of the five busiest: this test, its
  // runner and velk-invoke alone make more than a handful here.
  EXPECT_GT(v->find("processCount")->as_uint(), 5u);
  EXPECT_GT(v->find("diskTotalGb")->as_float(), 0.0);
}

// 0.05 of 2^30 bytes is 53,687,091.2, so 53'687'092 is the first whole size above that line and
// 53'687'091 the last one below it. One byte decides which file is listed.
TEST(FieldCareCommands, SpaceLensKeepsTheFirstSizeThatRoundsToFiveHundredths) {
  velk::testing::TempDir home;
  // With the variable unset, the machine's own profile folder cannot take the place of the test's
  // home.
  velk::testing::ScopedEnv env("USERPROFILE", std::nullopt);
  for (const auto& [name, bytes] : {std::pair{"kept.bin", 53'687'092u}, std::pair{"dropped.bin", 53'687'091u}}) {
    const fs::path p = home.path() / "Downloads" / name;
    ASSERT_TRUE(velk::testing::write_file(p, ""));
    // Sets the length without writing some 50 MB of data; the file has to exist first.
    fs::resize_file(p, bytes);
  }
  const auto a = velk::testing::run_invoke_worded(VELK_INVOKE_PATH, {"space_lens_scan"}, home.path());
  ASSERT_EQ(a.size(), 1u);
  ASSERT_THAT(a[0], StartsWith("ok {\"entries\":[{\"label\":\"kept.bin\",\"path\":\""));
  const auto v = json::parse(a[0].substr(3));
  ASSERT_TRUE(v.ok());
  const json::Array& entries = v->find("entries")->as_array();
  ASSERT_EQ(entries.size(), 1u);
  // An exact comparison works because the size is reported rounded: 53,687,092 / 2^30 is slightly
  // more than 0.05.
  EXPECT_EQ(entries[0].find("sizeGb")->as_float(), 0.05);
  EXPECT_EQ(entries[0].find("root")->as_string(), "Downloads");
}

}  // namespace
}  // namespace velk::commands

namespace velk::commands {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A visit's folders: the ledger, the trends, LOCALAPPDATA and TEMP inside
// the test's home, and the event file of velk-invoke.
struct FieldCareRun : ::testing::Test {
  // Declared first because the members below build their paths from it; it is also destroyed last,
  // after the variables have been put back.
  velk::testing::TempDir home;
  velk::testing::ScopedEnv ledger{"OSTEL_LEDGER_ROOT", (home.path() / "ledger").string()};
  velk::testing::ScopedEnv trends{"OSTEL_TRENDS_ROOT", (home.path() / "trends").string()};
  velk::testing::ScopedEnv local{"LOCALAPPDATA", (home.path() / "local").string()};
  velk::testing::ScopedEnv temp{"TEMP", (home.path() / "temp").string()};
  velk::testing::ScopedEnv profile{"USERPROFILE", std::nullopt};
  // velk-invoke writes each event it sends as one line of this file, which the tests read back.
  velk::testing::ScopedEnv events{"VELK_INVOKE_EVENTS", (home.path() / "events.jsonl").string()};

  // Writes a parsed value out again, so that a row of the answer can be compared as text with the
  // same row in the event file.
  static std::string compact(const json::Value& v) {
    json::Writer w;
    w.value(v);
    return w.take();
  }
  // Returns the finished lines of a file. Text after the last newline is left out, so "a\nb" gives
  // just "a", and a record cut off halfway is not counted.
  std::vector<std::string> lines(const fs::path& file) {
    std::vector<std::string> out;
    std::string text = velk::testing::read_file(file);
    for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
      out.push_back(text.substr(at, nl - at));
    }
    return out;
  }
};

// Follows one visit through its answer, the event file, the ledger and the trend samples, each of
// which has to agree on what was done.
TEST_F(FieldCareRun, AVisitWithoutPurgeStreamsItsRowsAndLeavesItsRecords) {
  fs::create_directories(home.path() / "temp");
  const auto a = velk::testing::run_invoke_worded(VELK_INVOKE_PATH, {R"(field_care_run {"purgeCaches":false})"}, home.path());
  ASSERT_EQ(a.size(), 1u);
  const json::Value r = velk::testing::worded_json(a[0]);
  ASSERT_TRUE(r.is_object()) << a[0];
  EXPECT_TRUE(r.find("ok")->as_bool());
  EXPECT_THAT(r.find("summary")->as_string(), StartsWith("Full System Scan complete \u2014 VELK Index "));
  const json::Array& steps = r.find("steps")->as_array();
  ASSERT_EQ(steps.size(), 17u);
  int ok = 0, skip = 0;
  for (const auto& s : steps) {
    // A true comparison adds 1. Of the 17 rows, 8 are "ok" and 1 is "skip", so the other 8 carry
    // some other status.
    ok += s.find("status")->as_string() == "ok";
    skip += s.find("status")->as_string() == "skip";
  }
  EXPECT_EQ(ok, 8);
  EXPECT_EQ(skip, 1);
  // Ties the single skipped row to the caches: without `purgeCaches` that step is still reported,
  // but as skipped.
  EXPECT_EQ(steps[14].find("id")->as_string(), "safe_caches");
  EXPECT_EQ(steps[14].find("status")->as_string(), "skip");

  // The same rows, in the same order, as events.
  const auto sent = lines(home.path() / "events.jsonl");
  // The count has to match before the loop, which uses the index of an event to pick its row.
  ASSERT_EQ(sent.size(), 17u);
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i], "{\"event\":\"field-care-progress\",\"payload\":" + compact(steps[i]) + "}");
  }

  const auto entries = lines(home.path() / "ledger" / "entries.jsonl");
  ASSERT_EQ(entries.size(), 1u);
  // Eight rows are done, but here the posture, the persistence audit and the
  // Gatekeeper step could not look: the restraint counts the other five.
  EXPECT_THAT(entries[0], HasSubstr("\"kind\":\"restraint\",\"domain\":\"checksRun\",\"amount\":5,"));
  EXPECT_EQ(lines(home.path() / "ledger" / "comparisons.jsonl").size(), 1u);
  const auto samples = lines(home.path() / "trends" / "samples.jsonl");
  ASSERT_EQ(samples.size(), 1u);
  // The closing brace in the expected text makes the note the last key of the sample.
  EXPECT_THAT(samples[0], HasSubstr("\"note\":\"field_care_run\"}"));
}

// The calls share one session: a refusal, a purge with a fresh token, then the same token again.
// The order matters, because the cache must survive the first call to be purged by the second.
TEST_F(FieldCareRun, TheGateIsAskedBeforeTheVisitAndAValidTokenPurgesTheCache) {
  fs::create_directories(home.path() / "temp");
  const fs::path cache = home.path() / "local" / "BigCache";
  const fs::path outside = home.path() / "outside";
  ASSERT_TRUE(velk::testing::write_file(outside / "keep.txt", "keep"));
  ASSERT_TRUE(velk::testing::write_file(cache / "blob.bin", ""));
  // 120 << 20 is 125,829,120 bytes, reported below as "~120 MB".
  fs::resize_file(cache / "blob.bin", 120ull << 20);  // sparse
  // A link inside the cache that leads out of it. The purge must remove the link and leave its
  // target alone, which keep.txt proves afterwards.
  fs::create_directory_symlink(outside, cache / "to-outside");

  velk::testing::InvokeSession s(VELK_INVOKE_PATH, home.path());
  // Neither consent nor token is sent. The summary carries the refusal and still goes on to report
  // a complete visit.
  const std::string refused = velk::testing::invoke_answer_word(s.call(R"(field_care_run {"purgeCaches":true})"));
  EXPECT_THAT(velk::testing::worded_json(refused).find("summary")->as_string(),
              StartsWith("Temporary files were not cleared (permanent delete refused: explicit consent is required). "
                         "Full System Scan complete \u2014 "));
  EXPECT_TRUE(fs::exists(cache / "blob.bin"));

  // The subject has to be the string that field_care_run gives to the consent gate, as the token
  // is issued for it.
  const json::Value token =
      velk::testing::worded_json(velk::testing::invoke_answer_word(s.call(R"(issue_purge_confirmation {"subject":"field-care-purge"})")));
  ASSERT_TRUE(token.is_string());
  const std::string done = velk::testing::invoke_answer_word(
      s.call(R"(field_care_run {"purgeCaches":true,"consent":true,"confirmationToken":)" +
             velk::testing::json_quoted(token.as_string()) + "}"));
  const json::Value r = velk::testing::worded_json(done);
  ASSERT_TRUE(r.is_object()) << done;
  const json::Array& steps = r.find("steps")->as_array();
  // One row more than in a visit without a purge; the purge reports at index 15.
  ASSERT_EQ(steps.size(), 18u);
  EXPECT_EQ(steps[15].find("summary")->as_string(), "Purged 1 large cache folder(s), ~120 MB.");
  // The folder itself stays and just its contents go.
  EXPECT_TRUE(fs::is_directory(cache));
  EXPECT_TRUE(fs::is_empty(cache));
  EXPECT_EQ(velk::testing::read_file(outside / "keep.txt"), "keep");

  // The token served once.
  const std::string again = velk::testing::invoke_answer_word(
      s.call(R"(field_care_run {"purgeCaches":true,"consent":true,"confirmationToken":)" +
             velk::testing::json_quoted(token.as_string()) + "}"));
  // Consent is given this time, so the refusal names the token instead.
  EXPECT_THAT(velk::testing::worded_json(again).find("summary")->as_string(),
              StartsWith("Temporary files were not cleared (permanent delete refused: confirmation token is not valid)."));
}

// One call leaves out the required flag, the other sends a string for a bool. With no event file
// and no ledger entry, neither can have got as far as the visit.
TEST_F(FieldCareRun, AMissingOrMistypedArgumentIsRefusedBeforeTheVisit) {
  const auto a = velk::testing::run_invoke_worded(
      VELK_INVOKE_PATH, {"field_care_run", R"(field_care_run {"purgeCaches":false,"consent":"yes"})"}, home.path());
  ASSERT_EQ(a.size(), 2u);
  EXPECT_THAT(a[0], StartsWith("err \"invalid args `purgeCaches`"));
  EXPECT_THAT(a[1], StartsWith("err \"invalid args `consent`"));
  EXPECT_FALSE(fs::exists(home.path() / "events.jsonl"));
  EXPECT_FALSE(fs::exists(home.path() / "ledger" / "entries.jsonl"));
}

}  // namespace
}  // namespace velk::commands
