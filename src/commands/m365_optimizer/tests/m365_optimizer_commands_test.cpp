// The Microsoft 365 Optimizer commands: the fixed answers and the token check
// through velk-invoke, and the answers of a worker whose task fails through
// a command table in this process.
#include "commands/m365_optimizer/m365_optimizer_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "care/cache_tools/tests/cache_tool_calls.h"
#include "velk/base/json/parse.h"
#include "velk/base/json/writer.h"
#include "velk/removal/confirm.h"
#include "velk/testing/child_process.h"
#include "velk/testing/temp_dir.h"

namespace velk::commands {
namespace {

using care::testing::ScriptedWorkers;
using care::testing::settled;
using ::testing::StartsWith;

// Answers are compared as whole text, so field order and spacing count too. dryRun is true and
// bytesReclaimed 0 even after a confirmed clear, since nothing is removed.
const std::string kUnavailableClear =
    R"({"ok":false,"summary":"Microsoft 365 clear is Unavailable on Windows in this build.",)"
    R"("detail":"TODO(Windows session): implement with ConfirmModal + ledger.","command":"m365_clear","dryRun":true,)"
    R"("bytesReclaimed":0,"cleared":[],"skipped":[],"errors":["Unavailable"],"ledgerEntryId":null,"comparisonId":null})";

// A refusal puts its reason in summary and leaves errors empty, unlike the Unavailable record
// above.
std::string refused_clear(const std::string& summary) {
  return R"({"ok":false,"summary":")" + summary +
         R"(","detail":"","command":"m365_clear","dryRun":true,"bytesReclaimed":0,"cleared":[],"skipped":[],)"
         R"("errors":[],"ledgerEntryId":null,"comparisonId":null})";
}

// token_json goes in as it stands, so it must already be JSON: null, or a string with its quotes.
std::string clear_with(const std::string& token_json, bool confirmed = true) {
  return std::string(R"(m365_clear {"request":{"targetIds":["teams"],"confirmed":)") + (confirmed ? "true" : "false") +
         R"(,"forceQuitTeams":false,"confirmationToken":)" + token_json + "}}";
}

TEST(M365Commands, ScanClearAndTokenThroughVelkInvoke) {
  velk::testing::TempDir home;
  // One session serves all the calls, because a token issued by one call is spent by a later one.
  velk::testing::InvokeSession invoke(VELK_INVOKE_PATH, home.path());
  const auto ask = [&](const std::string& line) { return velk::testing::invoke_answer_word(invoke.call(line)); };

  // The scan time changes from run to run, so the answer passes through settled and is compared
  // with T in that place.
  EXPECT_EQ(
      settled(ask("m365_scan")),
      R"(ok {"ok":true,"summary":"Microsoft 365 Optimizer is Unavailable on Windows in this build.",)"
      R"("platformNote":"TODO(Windows session): Teams classic + MSTeams_* package cache, Outlook RoamCache + )"
      R"(stern OST rebuild, OneDrive app cache only (never sync root). See docs/WINDOWS-UNAVAILABLE-INVENTORY.md.",)"
      R"("teamsRunning":false,"outlookRunning":false,"targets":[],"totalClearableBytes":0,"scannedAt":"T"})");

  EXPECT_EQ(ask(R"(m365_clear {"request":{"targetIds":[],"confirmed":true,"forceQuitTeams":true}})"),
            "ok " + refused_clear("permanent delete refused: confirmation token is required"));
  // A token of blanks alone is refused like a missing one, as required; a token that was not
  // issued gets the other reason, not valid.
  EXPECT_EQ(ask(clear_with(R"("  ")")),
            "ok " + refused_clear("permanent delete refused: confirmation token is required"));
  EXPECT_EQ(ask(clear_with(R"("0123")")),
            "ok " + refused_clear("permanent delete refused: confirmation token is not valid"));
  // A dry run answers the Unavailable record whatever token it carries.
  EXPECT_EQ(ask(clear_with("null", false)), "ok " + kUnavailableClear);
  EXPECT_EQ(ask(clear_with(R"("0123")", false)), "ok " + kUnavailableClear);

  const std::string issued = ask(R"(issue_purge_confirmation {"subject":"m365-clear"})");
  ASSERT_THAT(issued, StartsWith("ok \""));
  // Dropping the three characters of "ok " leaves the token in its quotes, ready to be used as
  // token_json.
  const std::string token = issued.substr(3);
  EXPECT_EQ(ask(clear_with(token, false)), "ok " + kUnavailableClear);  // leaves the token alone
  EXPECT_EQ(ask(clear_with(token)), "ok " + kUnavailableClear);         // uses it up
  // A spent token is refused with the same words as an unknown one, so this pair of calls shows
  // that a token works once.
  EXPECT_EQ(ask(clear_with(token)), "ok " + refused_clear("permanent delete refused: confirmation token is not valid"));

  // Requests the codec cannot read are argument errors, not records.
  EXPECT_THAT(ask(R"(m365_clear {"request":{"targetIds":[],"confirmed":true,"confirmationToken":"x"}})"),
              StartsWith("err \"invalid args `request` for command `m365_clear`: missing field `forceQuitTeams`"));
  // A repeated key is an error and not a matter of the last one winning, so a request cannot say
  // both true and false for confirmed.
  EXPECT_THAT(
      ask(R"(m365_clear {"request":{"targetIds":[],"confirmed":true,"confirmed":false,"forceQuitTeams":false}})"),
      StartsWith("err \"invalid args `request` for command `m365_clear`: duplicate field `confirmed`"));
  EXPECT_THAT(ask("m365_clear {}"), StartsWith("err \"invalid args `request` for command `m365_clear`: "));
}

// Registers this page's commands in the inherited table, so call() runs them in this process,
// where the workers can be scripted.
class M365Calls : public care::testing::CacheToolCalls {
 protected:
  void SetUp() override { register_m365_optimizer_commands(table); }
};

TEST_F(M365Calls, ATaskThatCannotBeJoinedAnswersTheFailureRecord) {
  // The descriptions are already escaped for JSON, because they are pasted into the expected text:
  // \" is a quote in the message, and \\\" a backslash and a quote.
  const struct {
    ScriptedWorkers::Ending ending;
    std::string description;
  } cases[] = {
      {ScriptedWorkers::Ending::Panic, "task N panicked"},
      {ScriptedWorkers::Ending::PanicWithMessage, R"(task N panicked with message \"worker \\\"lost\\\" its disk\")"},
      {ScriptedWorkers::Ending::Cancel, "task N was cancelled"},
  };
  for (const auto& c : cases) {
    workers.ending = c.ending;
    EXPECT_EQ(settled(call("m365_scan")),
              R"(ok {"ok":false,"summary":"M365 scan worker failed: )" + c.description +
                  R"(","platformNote":"Worker join failed.","teamsRunning":false,"outlookRunning":false,"targets":[],)"
                  R"("totalClearableBytes":0,"scannedAt":"T"})");
    // confirmed is false, so no token is needed and the call reaches the failing worker. The
    // description appears twice: after a prefix in summary and alone in errors.
    EXPECT_EQ(settled(call("m365_clear", R"({"request":{"targetIds":["a"],"confirmed":false,"forceQuitTeams":true}})")),
              R"(ok {"ok":false,"summary":"M365 clear worker failed: )" + c.description +
                  R"(","detail":"","command":"m365_clear","dryRun":true,"bytesReclaimed":0,"cleared":[],"skipped":[],)"
                  R"("errors":[")" +
                  c.description + R"("],"ledgerEntryId":null,"comparisonId":null})");
  }
  // Three endings times two commands: a task that fails still counts as a run.
  EXPECT_EQ(workers.runs.load(), 6);
}

TEST_F(M365Calls, ARefusedClearNeverReachesTheWorkerAndAnAcceptedOneDoes) {
  EXPECT_EQ(call("m365_clear", R"({"request":{"targetIds":[],"confirmed":true,"forceQuitTeams":false}})"),
            "ok " + refused_clear("permanent delete refused: confirmation token is required"));
  const auto m365 = removal::issue_purge_confirmation(care::kM365ClearSubject);
  // This token is real and live but issued for another subject, which gives a third reason for
  // refusal: it does not match this item.
  const auto dev = removal::issue_purge_confirmation(care::kDevCleanSubject);
  ASSERT_TRUE(m365 && dev);
  std::string with_dev = R"({"request":{"targetIds":[],"confirmed":true,"forceQuitTeams":false,"confirmationToken":)";
  json::append_string(with_dev, *dev);
  EXPECT_EQ(call("m365_clear", with_dev + "}}"),
            "ok " + refused_clear("permanent delete refused: confirmation token does not match this item"));
  // Neither the missing token nor the wrong one started a worker.
  EXPECT_EQ(workers.runs.load(), 0);

  std::string with_m365 = R"({"request":{"targetIds":[],"confirmed":true,"forceQuitTeams":false,"confirmationToken":)";
  // append_string adds the quotes and escapes the tab, which JSON does not allow raw inside a
  // string.
  json::append_string(with_m365, "  " + *m365 + "\t");  // trimmed before it is looked up
  EXPECT_EQ(call("m365_clear", with_m365 + "}}"), "ok " + kUnavailableClear);
  EXPECT_EQ(workers.runs.load(), 1);
  EXPECT_TRUE(removal::verify_purge_confirmation(care::kDevCleanSubject, *dev));  // still live for its own subject
}

}  // namespace
}  // namespace velk::commands
