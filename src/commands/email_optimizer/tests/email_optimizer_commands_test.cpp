// The Email Client Optimiser commands: the fixed answers through velk-invoke,
// and the answers of a worker whose task fails through a command table in
// this process.
#include "commands/email_optimizer/email_optimizer_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "care/cache_tools/tests/cache_tool_calls.h"
#include "velk/testing/child_process.h"
#include "velk/testing/temp_dir.h"

namespace velk::commands {
namespace {

using care::testing::ScriptedWorkers;
using care::testing::settled;
using ::testing::StartsWith;

// The scan has no part in this answer, which is compared whole, so the key order and the two null
// ids are pinned as well. The middle piece needs the j delimiter because its text holds a
// parenthesis followed by a quote, which would end a plain raw string.
const std::string kUnavailableAction =
    R"(ok {"ok":false,"summary":"Email Optimizer actions Unavailable on Windows in this build.",)"
    R"j("detail":"TODO(Windows session)","command":"email_optimizer_action","dryRun":true,"bytesReclaimed":0,)j"
    R"("cleared":[],"refused":[],"ledgerEntryId":null,"comparisonId":null})";

// Six command lines go to velk-invoke and are answered in order. Three quite different requests
// get one fixed answer, and the last two fail while their arguments are read.
TEST(EmailOptimizerCommands, ScanAndActionsThroughVelkInvoke) {
  velk::testing::TempDir home;
  const auto a = velk::testing::run_invoke_worded(
      VELK_INVOKE_PATH,
      {"email_optimizer_scan",
       R"(email_optimizer_action {"request":{"action":"rebuildIndex","targetIds":["x"],"confirmed":true}})",
       R"(email_optimizer_action {"request":{"action":"","targetIds":[],"confirmed":false,"extra":1}})",
       R"(email_optimizer_action {"request":{"action":"deleteMailbox","targetIds":["pst"],"confirmed":false}})",
       R"(email_optimizer_action {"request":{"action":"clearCache","targetIds":[]}})",
       R"(email_optimizer_action {"request":{"action":"a","targetIds":[],"targetIds":[],"confirmed":true}})"},
      home.path());
  // Stops here on a short list, since the checks below index up to a[5].
  ASSERT_EQ(a.size(), 6u);
  // The expected text has "T" where the scan time stands, as that differs on each run.
  EXPECT_EQ(settled(a[0]),
            R"(ok {"ok":true,"summary":"Email Client Optimizer is Unavailable on Windows in this build.",)"
            R"j("platformNote":"TODO(Windows session): Outlook ScanPST guidance + search index; Thunderbird )j"
            R"(global-messages-db; never delete mailbox/PST/OST data.","targets":[],"totalClearableBytes":0,)"
            R"j("refusedPolicy":["REFUSE: mail / PST / OST / mailbox message data (always)",)j"
            R"("TODO: Windows index/cache allowlist"],"scannedAt":"T"})");
  // A confirmed request, one with an empty action and an unknown key "extra", and an unconfirmed
  // one all end the same way: neither the action name nor `confirmed` changes the answer.
  EXPECT_EQ(a[1], kUnavailableAction);
  EXPECT_EQ(a[2], kUnavailableAction);
  EXPECT_EQ(a[3], kUnavailableAction);
  EXPECT_THAT(
      a[4], StartsWith("err \"invalid args `request` for command `email_optimizer_action`: missing field `confirmed`"));
  // A repeated key is an error even though both lists are empty and equal.
  EXPECT_THAT(
      a[5],
      StartsWith("err \"invalid args `request` for command `email_optimizer_action`: duplicate field `targetIds`"));
}

class EmailOptimizerCalls : public care::testing::CacheToolCalls {
 protected:
  // Fills the inherited table with this page's commands, so call() reaches them in this process,
  // where the workers can be scripted to fail.
  void SetUp() override { register_email_optimizer_commands(table); }
};

TEST_F(EmailOptimizerCalls, ATaskThatCannotBeJoinedAnswersTheFailureRecord) {
  // The ending is set before the call whose task it is meant for, and changed again before the
  // second call.
  workers.ending = ScriptedWorkers::Ending::Panic;
  // A failed scan carries no refusal lines.
  EXPECT_EQ(settled(call("email_optimizer_scan")),
            R"(ok {"ok":false,"summary":"Email optimizer scan failed: task N panicked","platformNote":)"
            R"("Worker join failed.","targets":[],"totalClearableBytes":0,"refusedPolicy":[],"scannedAt":"T"})");
  workers.ending = ScriptedWorkers::Ending::Cancel;
  // The action puts the reason in the summary and leaves "detail" empty, while the failed scan
  // adds a platform note.
  EXPECT_EQ(
      settled(call("email_optimizer_action", R"({"request":{"action":"clearCache","targetIds":[],"confirmed":true}})")),
      R"(ok {"ok":false,"summary":"Email optimizer action failed: task N was cancelled","detail":"",)"
      R"("command":"email_optimizer_action","dryRun":true,"bytesReclaimed":0,"cleared":[],"refused":[],)"
      R"("ledgerEntryId":null,"comparisonId":null})");
  // One run for each call shows that both answers came from a task that was started.
  EXPECT_EQ(workers.runs.load(), 2);
}

}  // namespace
}  // namespace velk::commands
