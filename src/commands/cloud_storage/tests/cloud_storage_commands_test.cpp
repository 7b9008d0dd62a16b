// The Cloud Storage Manager commands: the fixed answers through velk-invoke,
// and the answers of a worker whose task fails through a command table in
// this process.
#include "commands/cloud_storage/cloud_storage_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "care/cache_tools/tests/cache_tool_calls.h"
#include "velk/testing/child_process.h"
#include "velk/testing/temp_dir.h"

namespace velk::commands {
namespace {

using care::testing::ScriptedWorkers;
using care::testing::settled;
using ::testing::StartsWith;

TEST(CloudStorageCommands, ScanAndActionsThroughVelkInvoke) {
  std::vector<std::string> lines = {"cloud_storage_scan"};
  // Every combination of the two flags, any action text, an empty path list.
  for (const char* action : {"orphanCache", "conflictQuarantine", ""})
    for (const char* confirmed : {"true", "false"})
      for (const char* acknowledged : {"true", "false"})
        lines.push_back(std::string(R"(cloud_storage_action {"request":{"action":")") + action +
                        R"(","paths":[],"confirmed":)" + confirmed + R"(,"cloudPropagationAcknowledged":)" +
                        acknowledged + "}}");
  // This request leaves out cloudPropagationAcknowledged, so it is rejected while the arguments
  // are read, and the missing flag is not taken as false.
  lines.push_back(R"(cloud_storage_action {"request":{"action":"iCloudEvict","paths":["/x"],"confirmed":true}})");
  velk::testing::TempDir home;
  const auto a = velk::testing::run_invoke_worded(VELK_INVOKE_PATH, lines, home.path());
  // Stops here on a missing answer, since the checks below index both lists with the same
  // positions.
  ASSERT_EQ(a.size(), lines.size());
  // The expected text has "T" for the scan time, and further down "N" for the task number, because
  // settled() puts fixed marks in place of values that change between runs.
  EXPECT_EQ(
      settled(a[0]),
      R"(ok {"ok":true,"summary":"Cloud Storage Manager is Unavailable on Windows in this build.",)"
      R"j("platformNote":"TODO(Windows session): OneDrive/Dropbox/Google Drive/iCloud/Box detection + orphan )j"
      R"(caches; never delete sync roots without cloud-propagation ConfirmModal.","providers":[],"scannedAt":"T"})");
  // Leaves out the first and last answers, which have their own checks. The raw string needs the j
  // delimiter because its text contains a closing bracket followed by a quote, which would end a
  // plain raw string early.
  for (std::size_t i = 1; i + 1 < a.size(); ++i)
    EXPECT_EQ(a[i],
              R"(ok {"ok":false,"summary":"Cloud Storage actions Unavailable on Windows in this build.",)"
              R"j("detail":"TODO(Windows session)","command":"cloud_storage_action","dryRun":true,"batchId":null,)j"
              R"("bytesMoved":0,"ledgerEntryId":null,"comparisonId":null,"refused":[]})")
        << lines[i];
  EXPECT_THAT(a.back(), StartsWith("err \"invalid args `request` for command `cloud_storage_action`: missing field "
                                   "`cloudPropagationAcknowledged`"));
}

// Runs the commands in this process, where the fixture's scripted workers can be told how their
// task ends.
class CloudStorageCalls : public care::testing::CacheToolCalls {
 protected:
  void SetUp() override { register_cloud_storage_commands(table); }
};

TEST_F(CloudStorageCalls, ATaskThatCannotBeJoinedAnswersTheFailureRecord) {
  // The message itself contains quotes. They are escaped once when the panic text quotes the
  // message and again when the summary becomes JSON, hence three backslashes before each inner
  // quote.
  workers.ending = ScriptedWorkers::Ending::PanicWithMessage;
  EXPECT_EQ(
      settled(call("cloud_storage_scan")),
      R"(ok {"ok":false,"summary":"Cloud storage scan failed: task N panicked with message \"worker \\\"lost\\\" )"
      R"(its disk\"","platformNote":"Worker join failed.","providers":[],"scannedAt":"T"})");
  // Without a message the summary stops after "panicked". The record says dryRun true even though
  // the request was confirmed.
  workers.ending = ScriptedWorkers::Ending::Panic;
  EXPECT_EQ(
      settled(call("cloud_storage_action", R"({"request":{"action":"orphanCache","paths":["/x"],"confirmed":true,)"
                                           R"("cloudPropagationAcknowledged":false}})")),
      R"(ok {"ok":false,"summary":"Cloud storage action failed: task N panicked","detail":"",)"
      R"("command":"cloud_storage_action","dryRun":true,"batchId":null,"bytesMoved":0,"ledgerEntryId":null,)"
      R"("comparisonId":null,"refused":[]})");
  // One run for each of the two calls: both failure records come from tasks that were started, and
  // neither was tried again.
  EXPECT_EQ(workers.runs.load(), 2);
}

}  // namespace
}  // namespace velk::commands
