// The runbook commands end to end through velk-invoke.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "velk/base/json/parse.h"
#include "velk/testing/child_process.h"
#include "velk/testing/invoke_answers.h"
#include "velk/testing/temp_dir.h"

namespace velk::commands {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using velk::testing::worded_json;

TEST(RunbookLibraryCommands, ListingAndRunOfTheBuiltInLibrary) {
  velk::testing::TempDir home;
  // Each request is a command name, a space and its JSON arguments. The answers are read below by
  // the position of their request, and each begins with ok or err.
  const std::vector<std::string> answers = velk::testing::run_invoke_worded(
      VELK_INVOKE_PATH,
      {"runbook_library_list {}", R"(runbook_library_run {"runbookId":"rb01_printer_subsystem_reset"})",
       R"(runbook_library_run {"runbookId":"rb05_dns_fault_remediation","consent":null,"confirmationToken":null})",
       R"(runbook_library_run {"consent":true})"},
      home.path());
  // Fatal, because the checks below index into the list.
  ASSERT_EQ(answers.size(), 4u);

  // Only the text up to the opening of the array is compared here; the runbooks themselves are
  // checked from the parsed value.
  ASSERT_THAT(answers[0], StartsWith("ok {\"ok\":true,\"summary\":\"10 Windows content runbooks (RB-01…RB-10) over "
                                     "signed library v2 (signature valid; not re-signed).\",\"bundleId\":\"ostel-"
                                     "builtin-m22-v2\",\"libraryVersion\":2,\"signatureValid\":true,\"runbooks\":["));
  // Kept in a named value because `runbooks` refers into it. A temporary would leave that
  // reference dangling.
  const json::Value listing = worded_json(answers[0]);
  const json::Array& runbooks = listing.find("runbooks")->as_array();
  ASSERT_EQ(runbooks.size(), 10u);
  EXPECT_EQ(runbooks[0].find("id")->as_string(), "rb01_printer_subsystem_reset");
  EXPECT_EQ(runbooks[9].find("id")->as_string(), "rb10_browser_performance_reset");
  // Every step must be a manual no-op without a gate, so the listing offers nothing that VELK
  // would carry out by itself.
  for (const json::Value& r : runbooks) {
    for (const json::Value& s : r.find("steps")->as_array()) {
      EXPECT_EQ(s.find("action")->as_string(), "noop:manual");
      EXPECT_FALSE(s.find("gated")->as_bool());
    }
  }

  // The two levels differ: the call succeeded, hence the leading ok, while the run reports ok
  // false with the outcome notApplicable.
  ASSERT_THAT(answers[1], StartsWith("ok {\"ok\":false,\"runbookId\":\"rb01_printer_subsystem_reset\",\"name\":"
                                     "\"Printer Subsystem Reset\",\"outcome\":\"notApplicable\","));
  const json::Value run = worded_json(answers[1]);
  const std::string detail = run.find("detail")->as_string();
  EXPECT_THAT(detail, StartsWith("Follow the listed manual steps outside VELK if the client consents. Automated "
                                 "dispatch stays off.\n\n• Stop Print Spooler (manual — sc.exe) [noop:manual]: "));
  // Two newlines make the blank line and two more separate the three steps, with none at the end:
  // 2 + 2 = 4.
  EXPECT_EQ(std::count(detail.begin(), detail.end(), '\n'), 4);  // the blank line, then three steps
  EXPECT_THAT(answers[1], HasSubstr(",\"steps\":[],\"ledgerRecorded\":false,\"platformNote\":\"Unavailable:"));

  // An explicit null for consent and token is accepted and leads to the same outcome as leaving
  // them out.
  EXPECT_THAT(answers[2], HasSubstr("\"name\":\"DNS Fault Remediation\",\"outcome\":\"notApplicable\""));
  // The required runbookId is missing, so the call fails on its arguments and no run result is
  // made.
  EXPECT_THAT(answers[3], StartsWith("err \"invalid args `runbookId` for command `runbook_library_run`: "));
}

TEST(RunbookLibraryCommands, CommandRunbooksStartNoMacProgram) {
  velk::testing::TempDir home;
  // A process named as one of the programs a runbook would stop.
  const std::filesystem::path dock = home.path() / "Dock";
  // Linux names a process after the file it was started from, so this copy of sleep runs as Dock
  // and `killall Dock` would hit it. Its 60 seconds leave room for the calls below to finish
  // first.
  std::filesystem::copy_file("/usr/bin/sleep", dock);
  const pid_t pid = velk::testing::start_child({dock, {"60"}, velk::testing::environment_without({}), {}, {}, {}});
  // A failed start has to end the test here, since a pid of zero or less is no single child to
  // wait for or stop.
  ASSERT_GT(pid, 0);

  const std::vector<std::string> answers = velk::testing::run_invoke_worded(
      VELK_INVOKE_PATH,
      {"runbooks_list {}", R"(runbook_run {"id":"reset_printing"})", R"(runbook_run {"id":"reset_dock"})",
       R"(runbook_run {"id":"rebuild_mail"})", R"(runbook_run {"id":"nope"})", "runbook_run {}"},
      home.path());
  // No exit status within 200 ms means the process is still running. This must be asked before
  // stop_child ends it, and the child is stopped before the fatal size check, which could
  // otherwise leave it behind.
  const bool dock_alive = !velk::testing::wait_child(pid, std::chrono::milliseconds(200)).has_value();
  velk::testing::stop_child(pid);
  EXPECT_TRUE(dock_alive);
  ASSERT_EQ(answers.size(), 6u);

  const json::Value catalogue = worded_json(answers[0]);
  ASSERT_TRUE(catalogue.is_array());
  ASSERT_EQ(catalogue.as_array().size(), 8u);
  EXPECT_EQ(catalogue.as_array()[0].find("id")->as_string(), "flush_dns");
  // The refusal arrives as a normal answer with ok false, and it names the full path of the
  // program while `command` shows the short form.
  EXPECT_EQ(answers[1],
            "ok {\"ok\":false,\"summary\":\"Command failed to run.\",\"detail\":\"refused to execute "
            "non-whitelisted binary: /usr/bin/cancel\",\"command\":\"cancel -a -x\"}");
  // Both commands are reported as one failed step with an empty detail, and the Dock process above
  // shows that nothing was killed.
  EXPECT_EQ(answers[2],
            "ok {\"ok\":false,\"summary\":\"Command failed to run.\",\"detail\":\"\",\"command\":"
            "\"killall Dock; killall Finder\"}");
  // The home folder is new and empty, so the search has no index to find.
  EXPECT_EQ(answers[3],
            "ok {\"ok\":false,\"summary\":\"No Mail envelope index found.\",\"detail\":\"Mail may not be "
            "configured on this account.\",\"command\":\"find ~/Library/Mail -name 'Envelope Index'\"}");
  // An unknown id is answered as a result, unlike the missing id below, which is an error of the
  // call.
  EXPECT_EQ(
      answers[4],
      "ok {\"ok\":false,\"summary\":\"Unknown runbook.\",\"detail\":\"No runbook with id “nope”.\",\"command\":\"\"}");
  EXPECT_THAT(answers[5], StartsWith("err \"invalid args `id` for command `runbook_run`: "));
}

}  // namespace
}  // namespace velk::commands
