// The diagnostics commands end to end through velk-invoke. PowerShell cannot
// be started here, so both answer their failure texts and make up nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "velk/base/json/parse.h"
#include "velk/testing/child_process.h"
#include "velk/testing/temp_dir.h"

namespace velk::commands {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Both commands go to one run of velk-invoke with an empty home, and the answers come back in the
// order asked.
TEST(DiagnosticsCommands, InventoryAndCrashSummaryOnThisMachine) {
  velk::testing::TempDir home;
  const std::vector<std::string> answers = velk::testing::run_invoke_worded(
      VELK_INVOKE_PATH, {"diagnostics_inventory {}", "diagnostics_crash_summary {}"}, home.path());
  ASSERT_EQ(answers.size(), 2u);
  ASSERT_THAT(answers[0], StartsWith("ok "));
  // Drops the three characters of "ok " to leave the JSON.
  const auto inventory = json::parse(answers[0].substr(3));
  ASSERT_TRUE(inventory);
  const json::Array& sections = inventory->find("sections")->as_array();
  ASSERT_EQ(sections.size(), 2u);
  EXPECT_EQ(sections[0].find("id")->as_string(), "hardware");
  // A failed source keeps its section: the reason stands as the value of the first line, so the
  // page still has both sections to show.
  EXPECT_THAT(sections[0].find("lines")->as_array()[0].find("value")->as_string(),
              StartsWith("Unavailable: could not read hardware inventory (failed to execute "));
  EXPECT_EQ(sections[1].find("id")->as_string(), "installed_software");
  EXPECT_THAT(sections[1].find("lines")->as_array()[0].find("value")->as_string(),
              StartsWith("Unavailable: registry uninstall enumeration failed ("));
  EXPECT_THAT(inventory->find("scannedAt")->as_string(), HasSubstr("+00:00"));

  // The zero counts come with a text saying the scan failed. The error inside the brackets depends
  // on the machine, so only the text before it and, below, the text after it are compared.
  ASSERT_THAT(answers[1], StartsWith("ok {\"windowDays\":30,\"totalCrashes\":0,\"kernelPanics\":0,\"appCrashes\":0,"
                                     "\"topOffenders\":[],\"plainEnglish\":\"Unavailable: Application Error scan failed ("));
  EXPECT_THAT(answers[1], EndsWith("). Crash counts not invented.\"}"));
}

}  // namespace
}  // namespace velk::commands
