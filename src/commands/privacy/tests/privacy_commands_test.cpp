// The privacy commands end to end through velk-invoke, with the profile,
// quarantine and temporary folders inside a test folder. Here PowerShell and
// explorer.exe cannot be started, so every script-backed item and the
// settings page carry the runner's failure.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "velk/base/json/parse.h"
#include "velk/base/json/writer.h"
#include "velk/testing/child_process.h"
#include "velk/testing/files.h"
#include "velk/testing/scoped_env.h"
#include "velk/testing/temp_dir.h"
#include "velk/testing/invoke_answers.h"

namespace velk::commands::privacy {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Gives a path as a JSON string with its quotes, so that characters such as backslashes can go
// into a command's arguments.
std::string js(const std::string& s) { return velk::testing::json_quoted(s); }

// Points the profile, quarantine and temporary folders into home_, so a scan finds only files the
// test wrote and a reclaim moves only those.
class PrivacyCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // Created here because TEMP and TMPDIR, set below, should name a folder that exists; the other
    // folders are only named.
    fs::create_directories(home_.path() / "temp");
    env_.set("LOCALAPPDATA", local().string());
    env_.set("APPDATA", (home_.path() / "roaming").string());
    env_.set("OSTEL_QUARANTINE_ROOT", quarantine().string());
    env_.set("TEMP", (home_.path() / "temp").string());
    env_.set("TMPDIR", (home_.path() / "temp").string());
  }
  fs::path local() const { return home_.path() / "local"; }
  fs::path quarantine() const { return home_.path() / "quarantine"; }

  std::vector<std::string> session(const std::vector<std::string>& lines) {
    // One process answers all the lines in order, so a later scan sees the effect of an earlier
    // reclaim. The limit is three minutes for the whole session.
    auto answers = velk::testing::run_invoke_session(VELK_INVOKE_PATH, lines, home_.path(), std::chrono::minutes(3));
    // Each answer is rewritten in place into the worded form that starts with "ok " or "err ",
    // which the tests and parsed() work on.
    for (auto& a : answers) a = velk::testing::invoke_answer_word(a);
    return answers;
  }
  static json::Value parsed(const std::string& answer) { return velk::testing::worded_json(answer); }

  velk::testing::TempDir home_;
  velk::testing::ScopedEnv env_;
};

// Follows one file through scan, reclaim and second scan: listed, moved into a quarantine set,
// then no longer listed.
TEST_F(PrivacyCommands, ScanListsTheEdgeHistoryAndReclaimMovesItIntoAPrivacySet) {
  const fs::path profiles = local() / "Microsoft" / "Edge" / "User Data" / "Default";
  const fs::path history = profiles / "History";
  velk::testing::write_file(history, std::string(100000, 'h'));
  // One byte smaller than the Edge file and expected to stay out of the list, so the total is
  // 100000 and not 199999.
  velk::testing::write_file(local() / "Google" / "Chrome" / "User Data" / "Default" / "History",
                            std::string(99999, 'h'));

  const auto a = session({"privacy_scan", "privacy_reclaim {\"paths\":[" + js(history.string()) + "]}",
                          "privacy_scan"});
  ASSERT_EQ(a.size(), 3u);
  ASSERT_THAT(a[0], StartsWith("ok {\"tcc\":["));
  const json::Value scan = parsed(a[0]);
  const auto& footprints = scan.find("footprints")->as_array();
  // Must hold before footprints[0] is read below; the fatal form stops the test instead of
  // indexing an empty list.
  ASSERT_EQ(footprints.size(), 1u);
  EXPECT_EQ(footprints[0].find("id")->as_string(), "edge_history");
  EXPECT_EQ(footprints[0].find("path")->as_string(), history.string());
  EXPECT_EQ(footprints[0].find("sizeBytes")->as_uint(), 100000u);
  EXPECT_EQ(scan.find("totalFootprintBytes")->as_uint(), 100000u);
  // The telemetry policy could not be read, so the level is null and not 0, which is itself a
  // valid level.
  EXPECT_TRUE(scan.find("telemetryLevel")->is_null());

  const auto& tcc = scan.find("tcc")->as_array();
  ASSERT_EQ(tcc.size(), 4u);
  // Matched to the rows by index, so the order of the four privacy items is checked too.
  const char* starts[] = {"Unavailable — ", "Could not read AdvertisingInfo — ",
                          "Could not read activity-history policies — ", "Could not read telemetry policy — "};
  for (std::size_t i = 0; i < 4; ++i) {
    const std::string note = tcc[i].find("note")->as_string();
    EXPECT_THAT(note, StartsWith(starts[i]));
    // Whatever its opening words, each note must also name the program that could not be started.
    EXPECT_THAT(note, HasSubstr("powershell.exe"));
  }
  // The separate telemetry detail repeats that of the last row, the telemetry policy.
  EXPECT_EQ(scan.find("telemetryDetail")->as_string(), tcc[3].find("detail")->as_string());

  ASSERT_THAT(a[1], StartsWith("ok {\"ok\":true,"));
  const json::Value moved = parsed(a[1]);
  // The id is used as a folder name below, so the test stops here if the move gave none.
  ASSERT_TRUE(moved.find("batchId")->is_string());
  EXPECT_EQ(moved.find("bytesMoved")->as_uint(), 100000u);
  EXPECT_FALSE(fs::exists(history));
  const auto manifest = json::parse(
      velk::testing::read_file(quarantine() / moved.find("batchId")->as_string() / "manifest.json"));
  ASSERT_TRUE(manifest.ok());
  // The manifest in the set's folder records which command family made it; here that is "privacy".
  EXPECT_EQ(manifest->find("module")->as_string(), "privacy");

  EXPECT_TRUE(parsed(a[2]).find("footprints")->as_array().empty());
}

// Failures take two forms: an argument that cannot be read gives "err", while a refused or failed
// action gives "ok" around a result whose own ok is false.
TEST_F(PrivacyCommands, ActionsRefuseBadInputAndNameTheirFailures) {
  const auto a = session({"privacy_set_telemetry {\"level\":7}", "privacy_set_telemetry {\"level\":-1}",
                          "privacy_set_telemetry {\"level\":3}", "privacy_reclaim {\"paths\":[]}",
                          "privacy_open_settings"});
  ASSERT_EQ(a.size(), 5u);
  // 7 can be read as a level but lies outside 0 to 3, so the action itself refuses it.
  EXPECT_EQ(a[0],
            "ok {\"ok\":false,\"summary\":\"Invalid telemetry level.\",\"detail\":\"AllowTelemetry must be 0 "
            "(Security), 1 (Basic), 2 (Enhanced), or 3 (Full).\",\"command\":\"privacy_set_telemetry\"}");
  // -1 is refused while the arguments are being read, before the range check that answers 7.
  EXPECT_THAT(a[1], StartsWith("err \"invalid args `level`"));
  // 3 is in range, so this call gets as far as trying the change and fails there; its command
  // field names the level it tried to set.
  const json::Value set = parsed(a[2]);
  EXPECT_FALSE(set.find("ok")->as_bool());
  EXPECT_EQ(set.find("summary")->as_string(), "Failed to set AllowTelemetry (elevation or policy may be required).");
  EXPECT_EQ(set.find("command")->as_string(), "Set AllowTelemetry = 3");
  // An empty list is answered as a failure and not as a move of nothing.
  EXPECT_THAT(a[3], StartsWith("ok {\"ok\":false,\"summary\":\"No paths provided.\","));
  const json::Value open = parsed(a[4]);
  EXPECT_FALSE(open.find("ok")->as_bool());
  EXPECT_EQ(open.find("summary")->as_string(), "Could not open Privacy settings.");
  EXPECT_THAT(open.find("detail")->as_string(), HasSubstr("explorer.exe"));
  // The command is reported even though it could not be started, so the user can see what was
  // tried.
  EXPECT_EQ(open.find("command")->as_string(), "explorer.exe ms-settings:privacy");
}

}  // namespace
}  // namespace velk::commands::privacy
