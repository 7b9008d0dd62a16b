// The value-ledger commands end to end through velk-invoke, over ledger
// folders laid out by the test.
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
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Covers a ledger folder that is named but not created by the test: each of the four commands must
// answer normally, with empty lists and zero counts instead of an error.
TEST(ValueLedgerCommands, AnEmptyFolderAnswersTheRestraintRecord) {
  velk::testing::TempDir home;
  velk::testing::ScopedEnv root("OSTEL_LEDGER_ROOT", (home.path() / "ledger").string());
  const auto a = velk::testing::run_invoke_worded(
      VELK_INVOKE_PATH, {"value_ledger_snapshot", "value_ledger_status", "value_ledger_list", "value_ledger_totals"},
      home.path());
  ASSERT_EQ(a.size(), 4u);
  const json::Value snap = velk::testing::worded_json(a[0]);
  ASSERT_TRUE(snap.is_object()) << a[0];
  // An empty ledger is marked by a flag and a message of its own, so a page can show it as a
  // deliberate state and not as failed loading.
  EXPECT_TRUE(snap.find("emptyIsRestraint")->as_bool());
  EXPECT_THAT(snap.find("restraintMessage")->as_string(), StartsWith("No ledger entries yet."));
  EXPECT_EQ(snap.find("status")->find("ledgerPath")->as_string(), (home.path() / "ledger").string());
  EXPECT_THAT(a[1], StartsWith("ok {\"available\":true,\"stub\":false,\"reason\":\"Value Ledger is live"));
  EXPECT_THAT(a[1], HasSubstr("\"entryCount\":0,"));
  EXPECT_EQ(a[2], "ok []");
  // The text is compared in full, so this also fixes the order of the fields and requires the
  // unset subscription cost to appear as null instead of being left out.
  EXPECT_EQ(a[3],
            "ok {\"measured\":[],\"estimates\":[],\"restraintCheckCount\":0,\"restraintEntryCount\":0,"
            "\"inconclusiveCount\":0,\"regressionCount\":0,\"entryCount\":0,\"subscriptionCostGbpMinor\":null}");
}

TEST(ValueLedgerCommands, ListIsNewestFirstAndTotalsFollowTheFile) {
  velk::testing::TempDir home;
  velk::testing::ScopedEnv root("OSTEL_LEDGER_ROOT", (home.path() / "ledger").string());
  // Builds one entry as a line of JSON with its newline. The strings are inserted without
  // escaping, so they must not contain quotes or backslashes. `assumptionLabel` is left out on
  // purpose for the check below.
  auto line = [](const char* id, const char* at, const char* unit, int amount) {
    return std::string(R"({"id":")") + id + R"(","recordedAt":")" + at +
           R"(","kind":"measured","domain":"storageReclaimedBytes","amount":)" + std::to_string(amount) +
           R"(,"unit":")" + unit +
           R"(","titleMetricKey":"k","evidenceSummary":"e","source":{"comparisonId":"c","sessionId":"s"}})" "\n";
  };
  // The file holds the older entry first; le-2 is later by half a second, so the fraction decides
  // the order. The last line is not valid JSON and must be passed over without losing the two
  // before it.
  ASSERT_TRUE(velk::testing::write_file(home.path() / "ledger" / "entries.jsonl",
                                        line("le-1", "2025-03-01T10:00:00+00:00", "Bytes", 5) +
                                            line("le-2", "2025-03-01T10:00:00.500+00:00", "bytes", 7) + "{broken\n"));
  const auto a = velk::testing::run_invoke_worded(VELK_INVOKE_PATH, {"value_ledger_list", "value_ledger_totals"},
                                                  home.path());
  ASSERT_EQ(a.size(), 2u);
  const json::Value list = velk::testing::worded_json(a[0]);
  ASSERT_TRUE(list.is_array()) << a[0];
  ASSERT_EQ(list.as_array().size(), 2u);
  // The list turns the file order round: le-2 is written second but comes first.
  EXPECT_EQ(list.as_array()[0].find("id")->as_string(), "le-2");
  // A field missing from the stored line comes back as a key holding null, so readers of the list
  // can rely on its presence.
  EXPECT_EQ(list.as_array()[1].find("assumptionLabel")->is_null(), true);
  // Units are compared with case, so "Bytes" and "bytes" stay separate rows of 5 and 7 instead of
  // one row of 12. The row for 5 comes first here, unlike in the list.
  EXPECT_THAT(a[1], StartsWith("ok {\"measured\":[{\"domain\":\"storageReclaimedBytes\",\"amount\":5,\"unit\":\"Bytes\","
                               "\"entryCount\":1},{\"domain\":\"storageReclaimedBytes\",\"amount\":7,"));
}

}  // namespace
}  // namespace velk::commands
