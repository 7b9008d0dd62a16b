// The space-map commands end to end through velk-invoke, with the quarantine
// and ledger folders inside a test folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "velk/base/json/parse.h"
#include "velk/base/json/writer.h"
#include "velk/testing/child_process.h"
#include "velk/testing/files.h"
#include "velk/testing/scoped_env.h"
#include "velk/testing/temp_dir.h"
#include "velk/testing/invoke_answers.h"

namespace velk::commands::space_map {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Redirects the local data, profile, quarantine and ledger folders into a temporary home, so a
// reclaim moves only the test's own files. The variables must be set before an InvokeSession is
// opened, because the child takes its environment at launch.
class SpaceMapCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("LOCALAPPDATA", (home() / "local").string());
    env_.set("USERPROFILE", (home() / "profile").string());
    env_.set("OSTEL_QUARANTINE_ROOT", (home() / "quarantine").string());
    env_.set("OSTEL_LEDGER_ROOT", (home() / "ledger").string());
  }
  // Resolves links in the temporary path, so the test and the child work with the same spelling of
  // each path. The folder must exist, or canonical throws.
  fs::path home() const { return fs::canonical(home_.path()); }

  std::string call(velk::testing::InvokeSession& s, const std::string& line) {
    return velk::testing::invoke_answer_word(s.call(line));
  }
  static json::Value parsed(const std::string& answer) { return velk::testing::worded_json(answer); }

  velk::testing::TempDir home_;
  velk::testing::ScopedEnv env_;
};

TEST_F(SpaceMapCommands, TheScanEchoesTheRequestAsTheUnavailableReportAndRefusesBadRequests) {
  velk::testing::InvokeSession s(VELK_INVOKE_PATH, home());
  // The unknown member "x" is there to show that extra members are ignored.
  const std::string a = call(s, R"(space_map_scan {"request":{"root":"C:\\","fullDiskApproved":true,"x":1}})");
  ASSERT_THAT(a, StartsWith("ok "));
  const json::Value r = parsed(a);
  EXPECT_TRUE(r.find("ok")->as_bool());
  EXPECT_EQ(r.find("summary")->as_string(), "Duplicate Finder & Space Map is Unavailable on Windows in this build.");
  EXPECT_EQ(r.find("root")->as_string(), "C:\\");
  EXPECT_TRUE(r.find("fullDiskApproved")->as_bool());
  EXPECT_TRUE(r.find("largeFiles")->as_array().empty());
  EXPECT_TRUE(r.find("duplicates")->as_array().empty());
  // The time differs on each run, so only its UTC offset is checked.
  EXPECT_THAT(r.find("scannedAt")->as_string(), HasSubstr("+00:00"));

  // A request may also be an array with the fields by position: the empty root first, then
  // fullDiskApproved.
  EXPECT_EQ(parsed(call(s, R"(space_map_scan {"request":["",false]})")).find("root")->as_string(), "");
  // Leaving out fullDiskApproved is an error; it has no default.
  EXPECT_THAT(call(s, R"(space_map_scan {"request":{"root":"C:\\"}})"),
              StartsWith("err \"invalid args `request` for command `space_map_scan`"));
}

TEST_F(SpaceMapCommands, TheReclaimMovesAFileIntoAQuarantineSetWithItsLedgerEntry) {
  const fs::path file = home() / "profile" / "big.iso";
  ASSERT_TRUE(velk::testing::write_sized_file(file, 4096));
  // Writes the path as a quoted and escaped JSON string, so it can go straight into the list
  // below.
  std::string path_json;
  json::append_string(path_json, file.string());

  velk::testing::InvokeSession s(VELK_INVOKE_PATH, home());
  const std::string a = call(s, "space_map_reclaim {\"paths\":[" + path_json + "]}");
  // The leading "ok" only says that the command answered; whether the move worked is in the
  // record's own ok field.
  ASSERT_THAT(a, StartsWith("ok "));
  const json::Value r = parsed(a);
  EXPECT_TRUE(r.find("ok")->as_bool());
  // Equals the size of the file written above, so the count comes from the real file.
  EXPECT_EQ(r.find("bytesMoved")->as_uint(), 4096u);
  // The batch id is also the name of the set's folder, which is how the manifest is found below.
  const std::string batch = r.find("batchId")->as_string();
  const std::string entry = r.find("ledgerEntryId")->as_string();
  EXPECT_THAT(entry, StartsWith("le"));
  EXPECT_FALSE(fs::exists(file));

  // The set records its module and the file; the ledger entry names the space-map metric.
  const fs::path set = home() / "quarantine" / batch;
  const std::string manifest = velk::testing::read_file(set / "manifest.json");
  EXPECT_THAT(manifest, HasSubstr("\"module\": \"space_map\""));
  EXPECT_THAT(manifest, HasSubstr("big.iso"));
  // The ledger must hold the very id the answer gave, which ties the reclaim to its entry.
  const std::string ledger = velk::testing::read_file(home() / "ledger" / "entries.jsonl");
  EXPECT_THAT(ledger, HasSubstr("\"id\":\"" + entry + "\""));
  EXPECT_THAT(ledger, HasSubstr("\"titleMetricKey\":\"m26.space_map.reclaimed_bytes.measured\""));

  // An empty list is the quarantine move's own refusal; a missing list is the dispatcher's.
  EXPECT_FALSE(parsed(call(s, R"(space_map_reclaim {"paths":[]})")).find("ok")->as_bool());
  // Without the list the request does not decode, so this is an "err" line and not a record with
  // ok false.
  EXPECT_THAT(call(s, "space_map_reclaim {}"),
              StartsWith("err \"invalid args `paths` for command `space_map_reclaim`"));
}

}  // namespace
}  // namespace velk::commands::space_map
