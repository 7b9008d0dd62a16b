// The update-posture commands through velk-invoke: the fixed scan with no
// invented counts and the refusal of every apply.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "velk/base/json/parse.h"
#include "velk/testing/child_process.h"
#include "velk/testing/invoke_answers.h"
#include "velk/testing/temp_dir.h"

namespace velk::commands {
namespace {

using ::testing::StartsWith;

// Sends three separate requests in one run: the scan, an apply with an empty id, and an apply with
// no id.
TEST(UpdatePostureCommands, ScanCountsNothingAndEveryApplyIsRefused) {
  velk::testing::TempDir home;
  const auto lines = velk::testing::run_invoke_worded(
      VELK_INVOKE_PATH, {"update_posture_scan {}", R"(update_posture_apply {"itemId":""})", "update_posture_apply {}"},
      home.path());
  ASSERT_EQ(lines.size(), 3u);
  const json::Value scan = velk::testing::worded_json(lines[0]);
  EXPECT_FALSE(scan.find("ok")->as_bool());
  EXPECT_TRUE(scan.find("items")->as_array().empty());
  // The zero must be read together with the false `ok` above: it means that nothing was
  // enumerated, not that everything is up to date.
  EXPECT_EQ(scan.find("outdatedCount")->as_uint(), 0u);
  EXPECT_EQ(scan.find("summary")->as_string(),
            "Unavailable: Update & Patch Posture enumeration is not implemented on Windows yet.");
  const json::Value apply = velk::testing::worded_json(lines[1]);
  EXPECT_FALSE(apply.find("ok")->as_bool());
  // An empty id is a valid argument and reaches the refusal, where it shows as an empty pair of
  // backquotes. No ledger entry or comparison is tied to it.
  EXPECT_THAT(apply.find("detail")->as_string(), StartsWith("Refused apply for ``. TODO:"));
  EXPECT_EQ(apply.find("itemId")->as_string(), "");
  EXPECT_TRUE(apply.find("ledgerEntryId")->is_null());
  EXPECT_TRUE(apply.find("comparisonId")->is_null());
  // Leaving the id out is an error of the call itself, so no apply result comes back.
  EXPECT_THAT(lines[2], StartsWith("err "));
}

}  // namespace
}  // namespace velk::commands
