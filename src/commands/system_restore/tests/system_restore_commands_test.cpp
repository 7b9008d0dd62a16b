// The system-restore commands through velk-invoke: the fixed scan, the one
// unavailable answer for every request, and the request's decoding.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "velk/base/json/parse.h"
#include "velk/testing/child_process.h"
#include "velk/testing/invoke_answers.h"
#include "velk/testing/temp_dir.h"

namespace velk::commands {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(SystemRestoreCommands, ScanAndActionsAnswerTheirFixedRecords) {
  velk::testing::TempDir home;
  // One scan, two requests that decode and two that do not. The first two actions differ in
  // action, confirmation and optional members, so equal answers show that none of these matters.
  const auto lines = velk::testing::run_invoke_worded(
      VELK_INVOKE_PATH,
      {"system_restore_scan {}",
       R"(system_restore_action {"request":{"action":"restore","confirmed":true,"snapshotId":"1","extra":[]}})",
       R"(system_restore_action {"request":{"action":"create","confirmed":false,"note":null}})",
       R"(system_restore_action {"request":{"action":"delete"}})",
       R"(system_restore_action {"request":{"action":5,"confirmed":true}})"},
      home.path());
  ASSERT_EQ(lines.size(), 5u);
  const json::Value scan = velk::testing::worded_json(lines[0]);
  EXPECT_TRUE(scan.find("ok")->as_bool());
  EXPECT_EQ(scan.find("summary")->as_string(), "System Restore Manager is Unavailable on Windows in this build.");
  EXPECT_EQ(scan.find("snapshotCount")->as_uint(), 0u);
  // Only the UTC offset is fixed; the time itself changes on each run.
  EXPECT_THAT(scan.find("scannedAt")->as_string(), HasSubstr("+00:00"));
  // The x delimiter is needed because the text contains a bracket followed by a quote, which would
  // end a plain raw string.
  const std::string unavailable =
      R"x(ok {"ok":false,"summary":"System Restore actions Unavailable on Windows in this build.",)x"
      R"x("detail":"TODO(Windows session)","command":"system_restore_action","dryRun":true})x";
  EXPECT_EQ(lines[1], unavailable);
  EXPECT_EQ(lines[2], unavailable);
  // The confirmed flag is required, so a request with only an action is an error.
  EXPECT_THAT(lines[3], StartsWith("err "));
  // A number is not accepted as the action's name.
  EXPECT_THAT(lines[4], StartsWith("err "));
}

}  // namespace
}  // namespace velk::commands
