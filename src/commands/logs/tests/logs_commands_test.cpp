// The log commands end to end through velk-invoke, over crash folders the
// test plants under its own LOCALAPPDATA.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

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
using velk::testing::json_quoted;
using velk::testing::worded_json;

// Points LOCALAPPDATA and ProgramData into the temporary home before run() starts velk-invoke, so
// the crash folders it walks are the planted ones. env_ is declared after home_ and so is
// destroyed first.
class LogsCommands : public ::testing::Test {
 protected:
  LogsCommands() {
    env_.set("LOCALAPPDATA", local().string());
    env_.set("ProgramData", (home_.path() / "programdata").string());
  }
  fs::path local() const { return home_.path() / "local"; }
  fs::path dumps() const { return local() / "CrashDumps"; }
  std::vector<std::string> run(const std::vector<std::string>& lines) {
    return velk::testing::run_invoke_worded(VELK_INVOKE_PATH, lines, home_.path());
  }
  velk::testing::TempDir home_;
  velk::testing::ScopedEnv env_;
};

TEST_F(LogsCommands, CrashBrowseListsTheFortyNewestDumpsAndEndsOnALinkCycle) {
  fs::create_directories(dumps());
  // Each dump is a minute older than the one before: crash0 is two hours old, crash49 two hours
  // and 49 minutes. Newest first therefore means ascending numbers, and crash40 to crash49 must
  // drop out.
  const auto base = fs::file_time_type::clock::now() - std::chrono::hours(2);
  for (int i = 0; i < 50; ++i) {
    const fs::path p = dumps() / ("crash" + std::to_string(i) + ".dmp");
    ASSERT_TRUE(velk::testing::write_file(p, "MDMP"));
    fs::last_write_time(p, base - std::chrono::minutes(i));
  }
  // Written last and so newer than the dumps, yet the forty items expected below are all from
  // CrashDumps.
  ASSERT_TRUE(velk::testing::write_file(local() / "Microsoft/Windows/WER/ReportArchive/a/Report.wer", "x"));
  // The link leads back to its own folder: a walk that kept following it would not end, and one
  // that listed the dumps again through it would repeat names and break the order checked below.
  fs::create_directory_symlink(dumps(), dumps() / "loop");
  const auto answers = run({"logs_crash_browse {}"});
  ASSERT_EQ(answers.size(), 1u);
  ASSERT_THAT(answers[0], StartsWith("ok "));
  const json::Value r = worded_json(answers[0]);
  const json::Array& items = r.find("items")->as_array();
  ASSERT_EQ(items.size(), 40u);
  for (std::size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(items[i].find("name")->as_string(), "crash" + std::to_string(i) + ".dmp");
    EXPECT_EQ(items[i].find("kind")->as_string(), "user CrashDumps");
  }
  EXPECT_THAT(r.find("plainEnglish")->as_string(), StartsWith("Found 40 recent report(s); ~40 look like dumps"));
}

// 0 hours is raised to 1, as "last 1h" in the command shows, and the query is trimmed; -1 cannot
// be an unsigned hour count and is an argument error.
TEST_F(LogsCommands, SearchAnswersUnavailableHereAndRefusesBadHours) {
  const auto answers = run({R"(logs_search {"query":" disk ","hours":0})", R"(logs_search {"query":"x","hours":-1})",
                            R"(logs_search {"hours":3})", "logs_presets {}"});
  ASSERT_EQ(answers.size(), 4u);
  const json::Value r = worded_json(answers[0]);
  EXPECT_EQ(r.find("query")->as_string(), "disk");
  EXPECT_THAT(r.find("note")->as_string(), StartsWith("Unavailable: "));
  EXPECT_EQ(r.find("command")->as_string(), "Get-WinEvent Application+System last 1h (filter/query); MaxEvents 80");
  EXPECT_THAT(answers[1], StartsWith("err \"invalid args `hours`"));
  EXPECT_THAT(answers[2], StartsWith("err \"invalid args `query`"));
  EXPECT_EQ(worded_json(answers[3]).as_array().size(), 5u);
}

TEST_F(LogsCommands, PanicExcerptShowsSixtyLinesOnlyInsideTheCrashFolders) {
  std::string report;
  for (int i = 1; i <= 100; ++i) report += "line " + std::to_string(i) + "\n";
  ASSERT_TRUE(velk::testing::write_file(dumps() / "report.txt", report));
  const fs::path outside = home_.path() / "notes.txt";
  ASSERT_TRUE(velk::testing::write_file(outside, report));
  // By name the link lies inside CrashDumps, but its target does not, so a check on the path's
  // text alone would let it through.
  fs::create_symlink(outside, dumps() / "link.txt");
  auto call = [](const fs::path& p) { return "logs_panic_excerpt {\"path\":" + json_quoted(p.string()) + "}"; };
  const auto answers = run({call(dumps() / "report.txt"), call(outside), call(dumps() / ".." / "notes.txt"),
                            call(dumps() / "link.txt"), "logs_panic_excerpt {}"});
  ASSERT_EQ(answers.size(), 5u);
  std::string sixty;
  // The parentheses build a std::string first, as two plain character pointers cannot be added. No
  // newline follows the sixtieth line, matching the excerpt.
  for (int i = 1; i <= 60; ++i) sixty += (i > 1 ? "\n" : "") + ("line " + std::to_string(i));
  const json::Value shown = worded_json(answers[0]);
  EXPECT_EQ(shown.find("name")->as_string(), "report.txt");
  EXPECT_EQ(shown.find("excerpt")->as_string(), sixty);
  // A refused path still gets a record, with the refusal in its excerpt field; the missing path
  // argument in answers[4] is an argument error instead.
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(worded_json(answers[i]).find("excerpt")->as_string(),
              "Refused \xE2\x80\x94 path is outside allowed crash-report locations.")
        << answers[i];
  }
  EXPECT_THAT(answers[4], HasSubstr("invalid args `path`"));
}

}  // namespace
}  // namespace velk::commands
