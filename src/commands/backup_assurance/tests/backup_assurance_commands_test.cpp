// The backup-assurance commands end to end through velk-invoke, as a new
// user meets them: the scan's honest report, and the three actions that
// answer that they are unavailable and store nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "velk/base/json/parse.h"
#include "velk/testing/child_process.h"
#include "velk/testing/scoped_env.h"
#include "velk/testing/temp_dir.h"
#include "velk/testing/invoke_answers.h"

namespace velk::commands::backup_assurance {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;

// Gives each test a temporary home of its own, which holds LOCALAPPDATA and is handed to
// velk-invoke. env_ is declared after home_, so it is destroyed first, while the directory object
// still exists.
class BackupAssuranceCommands : public ::testing::Test {
 protected:
  void SetUp() override { env_.set("LOCALAPPDATA", (home_.path() / "local").string()); }
  // Answers come back in the order of the lines, so a test picks an answer by the index of its
  // line.
  std::vector<std::string> session(const std::vector<std::string>& lines) {
    return velk::testing::run_invoke_worded(VELK_INVOKE_PATH, lines, home_.path());
  }
  static json::Value parsed(const std::string& answer) { return velk::testing::worded_json(answer); }

  velk::testing::TempDir home_;
  velk::testing::ScopedEnv env_;
};

TEST_F(BackupAssuranceCommands, ScanAnswersTheUnverifiedReportAndTheActionsChangeNothing) {
  // The scan comes first and last with the three actions between, so an effect of theirs on the
  // report would show in the second one. It is also called once with {} and once with no
  // arguments.
  const auto a = session({
      "backup_assurance_scan {}",
      R"(backup_assurance_set_threshold {"hours":0})",
      R"(backup_assurance_mark_verified {"note":""})",
      R"(backup_assurance_log_restore_drill {"outcome":"restored","detail":"one file"})",
      "backup_assurance_scan",
  });
  ASSERT_EQ(a.size(), 5u);
  for (const std::size_t i : {0u, 4u}) {
    // The leading ok only says that the command ran; the outcome is the ok field inside the JSON,
    // here false.
    ASSERT_THAT(a[i], StartsWith("ok {\"ok\":false,\"summary\":\"Unavailable: Backup Assurance is not implemented"));
    const json::Value report = parsed(a[i]);
    ASSERT_EQ(report.as_object().size(), 14u);
    EXPECT_EQ(report.find("state")->as_string(), "couldNotVerify");
    EXPECT_EQ(report.find("ageThresholdHours")->as_uint(), 48u);
    EXPECT_TRUE(report.find("latestBackupAgeHours")->is_null());
    EXPECT_EQ(report.as_object().back().first, "scannedAt");
  }
  // Compared as whole strings, so the key order, the empty detail and the null ledgerEntryId are
  // fixed too.
  EXPECT_EQ(a[1], R"(ok {"ok":false,"summary":"Unavailable on Windows.","detail":"",)"
                  R"("command":"backup_assurance_set_threshold","ledgerEntryId":null})");
  EXPECT_EQ(a[2], R"(ok {"ok":false,"summary":"Unavailable on Windows — cannot invent a verified backup.","detail":"",)"
                  R"("command":"backup_assurance_mark_verified","ledgerEntryId":null})");
  EXPECT_EQ(a[3], R"(ok {"ok":false,"summary":"Unavailable on Windows.","detail":"",)"
                  R"("command":"backup_assurance_log_restore_drill","ledgerEntryId":null})");
  EXPECT_FALSE(fs::exists(home_.path() / "local" / "OSTEL"));
}

TEST_F(BackupAssuranceCommands, BadArgumentsAreTheDispatchersErrorNamingThem) {
  // The first four lines give hours that do not fit an unsigned 32-bit integer: a string, a
  // negative, a fraction, and 4294967296, one above the maximum of 4294967295.
  const auto a = session({
      R"(backup_assurance_set_threshold {"hours":"48"})",
      R"(backup_assurance_set_threshold {"hours":-1})",
      R"(backup_assurance_set_threshold {"hours":1.5})",
      R"(backup_assurance_set_threshold {"hours":4294967296})",
      R"(backup_assurance_mark_verified {"note":5})",
      "backup_assurance_log_restore_drill {}",
      R"(backup_assurance_log_restore_drill {"outcome":"ok"})",
  });
  ASSERT_EQ(a.size(), 7u);
  for (std::size_t i = 0; i < 4; ++i)
    EXPECT_THAT(a[i], StartsWith("err \"invalid args `hours` for command `backup_assurance_set_threshold`: ")) << i;
  EXPECT_THAT(a[4], StartsWith("err \"invalid args `note` for command `backup_assurance_mark_verified`: "));
  // With both arguments missing the error names outcome, the first one; once outcome is given, it
  // names detail.
  EXPECT_THAT(a[5], StartsWith("err \"invalid args `outcome` for command `backup_assurance_log_restore_drill`: "));
  EXPECT_THAT(a[6], StartsWith("err \"invalid args `detail` for command `backup_assurance_log_restore_drill`: "));
}

}  // namespace
}  // namespace velk::commands::backup_assurance
