// The Developer Environment Cleaner commands: the fixed answers and the token
// check through velk-invoke, and the answers of a worker whose task fails
// through a command table in this process.
#include "commands/dev_cleaner/dev_cleaner_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "care/cache_tools/tests/cache_tool_calls.h"
#include "velk/removal/confirm.h"
#include "velk/testing/child_process.h"
#include "velk/testing/temp_dir.h"

namespace velk::commands {
namespace {

using care::testing::ScriptedWorkers;
using care::testing::settled;
using ::testing::StartsWith;

// The answers are compared as whole text, so the order of the fields matters as much as their
// values. dryRun is true and bytesReclaimed is 0 even when the request was confirmed.
const std::string kUnavailableClear =
    R"({"ok":false,"summary":"Developer cleaner Unavailable on Windows in this build.","detail":"TODO",)"
    R"("command":"dev_cleaner_clear","dryRun":true,"bytesReclaimed":0,"batchId":null,"ledgerEntryId":null,)"
    R"("comparisonId":null,"refused":[]})";

// The summary is pasted in as it stands, so a caller must pass text that is already escaped for
// JSON.
std::string refused_clear(const std::string& summary) {
  return R"({"ok":false,"summary":")" + summary +
         R"(","detail":"","command":"dev_cleaner_clear","dryRun":true,"bytesReclaimed":0,"batchId":null,)"
         R"("ledgerEntryId":null,"comparisonId":null,"refused":[]})";
}

// token_json is JSON text, not a bare token: either null or a string with its quotes on.
std::string clear_with(bool confirmed, bool irreversible, const std::string& token_json) {
  return std::string(R"(dev_cleaner_clear {"request":{"paths":["/home/u/proj/node_modules"],"confirmed":)") +
         (confirmed ? "true" : "false") + R"(,"irreversible":)" + (irreversible ? "true" : "false") +
         R"(,"confirmationToken":)" + token_json + "}}";
}

// One session serves all the lines, because tokens issued near the start are presented again
// further down. The order of the calls is part of the test: each step depends on which tokens have
// been used up so far.
TEST(DevCleanerCommands, ScanClearAndTokensThroughVelkInvoke) {
  velk::testing::TempDir home;
  velk::testing::InvokeSession invoke(VELK_INVOKE_PATH, home.path());
  const auto ask = [&](const std::string& line) { return velk::testing::invoke_answer_word(invoke.call(line)); };

  // settled() evens out what changes from run to run; the scan time reads "T" in the expected
  // text.
  EXPECT_EQ(settled(ask("dev_cleaner_scan")),
            R"(ok {"ok":true,"summary":"Developer Environment Cleaner is Unavailable on Windows in this build.",)"
            R"("platformNote":"TODO(Windows session): node_modules/target/caches under %UserProfile%; Docker Desktop )"
            R"(prune; never sync roots.","targets":[],"totalBytes":0,"truncated":false,"scannedAt":"T"})");

  const std::string dev = ask(R"(issue_purge_confirmation {"subject":"dev-clean-irreversible"})");
  const std::string m365 = ask(R"(issue_purge_confirmation {"subject":"m365-clear"})");
  ASSERT_THAT(dev, StartsWith("ok \""));
  ASSERT_THAT(m365, StartsWith("ok \""));
  // Dropping the three characters of "ok " leaves the token with its quotes, ready for clear_with.
  const std::string dev_token = dev.substr(3), m365_token = m365.substr(3);

  // Only a confirmed, irreversible clear looks at its token.
  EXPECT_EQ(ask(clear_with(true, false, dev_token)), "ok " + kUnavailableClear);
  // The same dev_token passes through this call and the one before it without being used up, which
  // the successful clear below depends on.
  EXPECT_EQ(ask(clear_with(false, true, dev_token)), "ok " + kUnavailableClear);
  EXPECT_EQ(ask(clear_with(false, false, "null")), "ok " + kUnavailableClear);
  // A token field left out altogether is reported as required, not as invalid.
  EXPECT_EQ(ask(R"(dev_cleaner_clear {"request":{"paths":[],"confirmed":true,"irreversible":true}})"),
            "ok " + refused_clear("permanent delete refused: confirmation token is required"));
  // A genuine token issued for another subject is told apart from an unknown one by its message.
  EXPECT_EQ(ask(clear_with(true, true, m365_token)),
            "ok " + refused_clear("permanent delete refused: confirmation token does not match this item"));
  // This is the first call that spends dev_token. It passes the gate and gets the worker's
  // Unavailable answer; the identical call after it finds the token used up.
  EXPECT_EQ(ask(clear_with(true, true, dev_token)), "ok " + kUnavailableClear);
  EXPECT_EQ(ask(clear_with(true, true, dev_token)),
            "ok " + refused_clear("permanent delete refused: confirmation token is not valid"));
  // The token shown here for another subject still opens its own clear.
  EXPECT_THAT(ask(R"(m365_clear {"request":{"targetIds":[],"confirmed":true,"forceQuitTeams":false,)"
                  R"("confirmationToken":)" +
                  m365_token + "}}"),
              StartsWith(R"(ok {"ok":false,"summary":"Microsoft 365 clear is Unavailable on Windows in this build.")"));

  // A null token decodes, but irreversible has no default. Decoding errors come back as "err",
  // while a refused clear is "ok" around a record whose own ok is false.
  EXPECT_THAT(ask(R"(dev_cleaner_clear {"request":{"paths":[],"confirmed":true,"confirmationToken":null}})"),
              StartsWith("err \"invalid args `request` for command `dev_cleaner_clear`: missing field `irreversible`"));
  // Just the prefix is checked here, so the decoder's wording for a string in place of a list may
  // change freely.
  EXPECT_THAT(ask(R"(dev_cleaner_clear {"request":{"paths":"/x","confirmed":true,"irreversible":true}})"),
              StartsWith("err \"invalid args `request` for command `dev_cleaner_clear`: "));
}

// Runs the commands in this process against scripted workers, so a test can choose how a task ends
// and count how many have run.
class DevCleanerCalls : public care::testing::CacheToolCalls {
 protected:
  void SetUp() override { register_dev_cleaner_commands(table); }
};

// A task that is cancelled or panics must still answer "ok" with a complete failure record, so
// that the page receives its usual shape and not a bare error.
TEST_F(DevCleanerCalls, ATaskThatCannotBeJoinedAnswersTheFailureRecord) {
  workers.ending = ScriptedWorkers::Ending::Cancel;
  EXPECT_EQ(settled(call("dev_cleaner_scan")),
            R"(ok {"ok":false,"summary":"Dev cleaner scan failed: task N was cancelled","platformNote":)"
            R"("Worker join failed.","targets":[],"totalBytes":0,"truncated":false,"scannedAt":"T"})");
  workers.ending = ScriptedWorkers::Ending::PanicWithMessage;
  // irreversible is false so that the call skips the token gate and reaches the worker. The panic
  // message is quoted once by the failure text and again by JSON: worker "lost" its disk becomes
  // \"worker \\\"lost\\\" its disk\" in the answer.
  EXPECT_EQ(settled(call("dev_cleaner_clear", R"({"request":{"paths":[],"confirmed":true,"irreversible":false}})")),
            "ok " + refused_clear(
                        R"(Dev cleaner clear failed: task N panicked with message \"worker \\\"lost\\\" its disk\")"));
  // One run for the scan and one for the clear: both tasks were started, and neither was tried
  // again.
  EXPECT_EQ(workers.runs.load(), 2);
}

TEST_F(DevCleanerCalls, ARefusedClearNeverReachesTheWorker) {
  EXPECT_EQ(call("dev_cleaner_clear",
                 R"({"request":{"paths":[],"confirmed":true,"irreversible":true,"confirmationToken":"nope"}})"),
            "ok " + refused_clear("permanent delete refused: confirmation token is not valid"));
  // The answer alone could not show this: the count proves that the gate refused before any task
  // was started.
  EXPECT_EQ(workers.runs.load(), 0);
}

}  // namespace
}  // namespace velk::commands
