// The quarantine-set commands end to end through velk-invoke, one call per
// child process: tokens live only in the process that issued them.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "velk/base/json/codec.h"
#include "velk/base/json/parse.h"
#include "velk/base/json/value.h"
#include "velk/testing/child_process.h"
#include "velk/testing/files.h"
#include "velk/testing/invoke_fixture.h"
#include "velk/testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using velk::json::Value;

// Starts a new process for each invoke(), while the folder under tmp stays the same within a test.
// Files written by one call or by the test are therefore there for the next; whatever a process
// held in memory is not.
class QuarantineSetCommands : public velk::testing::InvokeTest {
 protected:
  // Each velk-invoke run with its own home and quarantine root.
  std::vector<std::string> child_environment() const override {
    // The old entries are taken out before new ones are added, so no variable is left with two
    // values. USERPROFILE is removed and not set again, which leaves HOME to name the profile.
    std::vector<std::string> env = velk::testing::environment_without(
        {"LOCALAPPDATA=", "APPDATA=", "HOME=", "USERPROFILE=", "OSTEL_QUARANTINE_ROOT=", "VELK_REMOVAL_STATE="});
    env.push_back("HOME=" + (tmp.path() / "home").string());
    env.push_back("LOCALAPPDATA=" + (tmp.path() / "local").string());
    env.push_back("APPDATA=" + (tmp.path() / "roaming").string());
    env.push_back("OSTEL_QUARANTINE_ROOT=" + (tmp.path() / "Quarantine").string());
    env.push_back("VELK_REMOVAL_STATE=" + (tmp.path() / "state").string());
    return env;
  }
  // The answer object ({"resolved": …} or {"rejected": …}).
  Value invoke(const std::string& name, const std::string& args) const { return answer({name, args}); }
};

TEST_F(QuarantineSetCommands, PlanOfNothingAndOfAMissingPath) {
  Value r = invoke("quarantine_plan", R"({"paths":[],"reason":"r"})");
  // An empty list of paths is a valid plan with zero totals, not an error.
  EXPECT_EQ(velk::json::encode(*r.find("resolved")), R"({"items":[],"totalBytes":0,"allowedCount":0,"refusedCount":0})");
  const std::string missing = (tmp.path() / "nope").string();
  r = invoke("quarantine_plan", R"({"paths":[")" + missing + R"("],"reason":"why"})");
  // A path that does not exist stays in the plan as a refused item of size 0 with the given reason
  // repeated, so the caller can see what became of it.
  EXPECT_EQ(velk::json::encode(*r.find("resolved")),
            R"({"items":[{"path":")" + missing +
                R"(","sizeBytes":0,"reason":"why","allowed":false,"note":"Missing."}],"totalBytes":0,"allowedCount":0,"refusedCount":1})");
  // A missing argument is refused by the dispatcher.
  r = invoke("quarantine_plan", R"({"paths":[]})");
  EXPECT_EQ(r.find("resolved"), nullptr);
}

// The issuing call and the purge are two processes, so the token is well formed but unknown to the
// one that receives it.
TEST_F(QuarantineSetCommands, ATokenFromAnotherProcessIsNotValidAndAnUnknownActionIsRefused) {
  Value issued = invoke("issue_purge_confirmation", R"({"subject":"purge-batch:opt-1"})");
  ASSERT_NE(issued.find("resolved"), nullptr);
  const std::string token = issued.find("resolved")->as_string();
  EXPECT_EQ(token.size(), 64u);
  // Puts a set on disk, so the purge has something to delete and the check below can show that it
  // was left alone.
  velk::testing::write_file(tmp.path() / "Quarantine" / "opt-1" / "manifest.json", "{}");
  Value r = invoke("quarantine_purge",
                   R"({"batchId":"opt-1","consent":true,"confirmationToken":")" + token + R"("})");
  // This refusal comes as a resolved result with a summary; the unknown action below is a
  // rejection of the call.
  EXPECT_EQ(r.find("resolved")->find("summary")->as_string(),
            "permanent delete refused: confirmation token is not valid");
  EXPECT_TRUE(fs::exists(tmp.path() / "Quarantine" / "opt-1"));
  // Differs from the accepted subject only in its capital P, which shows that the action name is
  // matched with its case.
  r = invoke("issue_purge_confirmation", R"({"subject":"Purge-batch:opt-1"})");
  EXPECT_EQ(r.find("rejected")->as_string(), "confirmation refused: unknown action");
}

TEST_F(QuarantineSetCommands, ListsAndUndoViewsOfAnEmptyMachine) {
  EXPECT_TRUE(invoke("quarantine_list_batches", "{}").find("resolved")->as_array().empty());
  EXPECT_TRUE(invoke("removal_list_undo", "{}").find("resolved")->as_array().empty());
  // With no undo list there is no damage to report, so the notice is null and not an empty text.
  EXPECT_TRUE(invoke("removal_undo_notice", "{}").find("resolved")->is_null());
  const Value exported = invoke("quarantine_export_metadata", "{}");
  // The export is a string that itself contains JSON, so it has to be parsed a second time.
  auto doc = velk::json::parse(exported.find("resolved")->as_string());
  ASSERT_TRUE(doc.ok());
  EXPECT_TRUE(doc->find("batches")->as_array().empty());
  // The slash in the batch id would lead to another folder, so the call is rejected with the id
  // named.
  const Value refused = invoke("quarantine_set_restore_location",
                               R"({"batchId":"a/b","quarantinedName":"x","destination":"/tmp/x"})");
  EXPECT_EQ(refused.find("rejected")->as_string(), "refused quarantine leaf (traversal): a/b");
}

}  // namespace
