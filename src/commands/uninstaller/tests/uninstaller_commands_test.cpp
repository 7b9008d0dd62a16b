// The Smart Uninstaller commands end to end through velk-invoke, with the
// program and data roots and the quarantine inside a test folder. PowerShell
// is absent here, so lookups fail unless scripted runs answer them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "velk/base/json/parse.h"
#include "velk/base/json/writer.h"
#include "velk/testing/child_process.h"
#include "velk/testing/files.h"
#include "velk/testing/scoped_env.h"
#include "velk/testing/temp_dir.h"
#include "velk/testing/invoke_answers.h"

namespace velk::commands::uninstaller {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

std::string js(const std::string& s) { return velk::testing::json_quoted(s); }

class UninstallerCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // Program and data roots inherited from the machine are removed so that scans stay inside the
    // test folder. LOCALAPPDATA and ProgramData are then pointed at folders created here.
    for (const char* name : {"ProgramFiles", "ProgramFiles(x86)", "ProgramData", "APPDATA"}) env_.unset(name);
    // A script left in the environment would answer lookups that a test expects to fail; a test
    // that wants answers sets its own.
    env_.unset("VELK_INVOKE_SCRIPTED_RUNS");
    fs::create_directories(local());
    fs::create_directories(home() / "data");
    env_.set("LOCALAPPDATA", local().string());
    env_.set("ProgramData", (home() / "data").string());
    env_.set("OSTEL_QUARANTINE_ROOT", (home() / "quarantine").string());
  }
  // Resolves links in the temporary path and throws if the folder does not exist. local() stays
  // unresolved: it is the same text that LOCALAPPDATA receives, so returned paths can be compared
  // with it directly.
  fs::path home() const { return fs::canonical(home_.path()); }
  fs::path local() const { return home_.path() / "local"; }

  // Each call opens a new session, so variables set just before it take effect, and what one call
  // leaves for the next is on disk.
  std::string call(const std::string& line) {
    velk::testing::InvokeSession s(VELK_INVOKE_PATH, home());
    return velk::testing::invoke_answer_word(s.call(line));
  }
  static json::Value parsed(const std::string& answer) { return velk::testing::worded_json(answer); }

  velk::testing::TempDir home_;
  velk::testing::ScopedEnv env_;
};

TEST_F(UninstallerCommands, AStorePackagePlanListsItsOwnFolderAndNotTheSharedTemp) {
  // The shared Temp folder matches the first part of the package name "Temp.Cleaner". Its
  // 4,000,000 bytes would be plain to see in the total if the plan took that part alone as a
  // match.
  ASSERT_TRUE(velk::testing::write_sized_file(local() / "Temp" / "big", 4'000'000));
  ASSERT_TRUE(velk::testing::write_sized_file(local() / "TempCleaner" / "state.db", 2'000));
  const fs::path runs = home() / "runs.json";
  // A PowerShell run containing "Get-AppxPackage" is answered with this JSON, so the application
  // name comes from the script and not from a real package.
  ASSERT_TRUE(velk::testing::write_file(
      runs, R"({"powershell":[{"contains":"Get-AppxPackage","stdout":"{\"Name\":\"Temp.Cleaner\",\"Publisher\":\"CN=T\"}"}]})"));
  env_.set("VELK_INVOKE_SCRIPTED_RUNS", runs.string());
  const std::string full = "Temp.Cleaner_1.0.0.0_x64__abc123";
  const json::Value plan = parsed(call("uninstaller_plan {\"appPath\":" + js("appx:" + full) + "}"));
  EXPECT_EQ(plan.find("appName")->as_string(), "Temp.Cleaner");
  EXPECT_EQ(plan.find("bundleId")->as_string(), full);
  const auto& leftovers = plan.find("leftovers")->as_array();
  ASSERT_EQ(leftovers.size(), 1u);
  // "Temp.Cleaner" finds the folder "TempCleaner", so the dot does not have to be present in the
  // folder name.
  EXPECT_EQ(leftovers[0].find("path")->as_string(), (local() / "TempCleaner").string());
  EXPECT_EQ(leftovers[0].find("sizeBytes")->as_uint(), 2'000u);
  EXPECT_EQ(leftovers[0].find("attribution")->as_string(), "Temp.Cleaner (" + full + ")");
  // The total equals the single row, 2,000 bytes, which confirms that nothing of Temp was counted.
  EXPECT_EQ(plan.find("totalBytes")->as_uint(), 2'000u);
}

TEST_F(UninstallerCommands, AGoneRegistryEntryGivesTheNoteAlone) {
  // With no entry found, the name falls back to "Unknown". This folder begins with that word and
  // must not be offered as a leftover on the strength of the placeholder.
  ASSERT_TRUE(velk::testing::write_sized_file(local() / "UnknownThing" / "x", 10));
  const std::string a = call(R"(uninstaller_plan {"appPath":"reg:HKLM:\\SOFTWARE\\X"})");
  EXPECT_THAT(a, StartsWith(R"(ok {"appPath":"reg:HKLM:\\SOFTWARE\\X","bundleId":"HKLM:\\SOFTWARE\\X",)"
                            R"("appName":"Unknown","leftovers":[],"totalBytes":0,"note":"Two-phase Windows uninstall:)"));
  // A missing `appPath` is an error, unlike a path that leads to nothing, which still gives a
  // plan.
  EXPECT_THAT(call("uninstaller_plan {}"), StartsWith("err "));
}

TEST_F(UninstallerCommands, ReclaimSkipsAdvisoryRowsAndQuarantinesTheRest) {
  // Service and task rows are advice, not files. Once they are dropped nothing remains, so the
  // answer is the same as for an empty list, and no batch is created.
  const json::Value none = parsed(call(R"(uninstaller_reclaim {"paths":["service:FooSvc","task:\\Foo\\Update"]})"));
  EXPECT_FALSE(none.find("ok")->as_bool());
  EXPECT_EQ(none.find("summary")->as_string(), "No paths provided.");
  EXPECT_EQ(none.find("detail")->as_string(), "");
  EXPECT_TRUE(none.find("batchId")->is_null());

  const fs::path leftover = local() / "FooReader";
  ASSERT_TRUE(velk::testing::write_sized_file(leftover / "cache.bin", 2'000));
  // In a mixed list the advisory row is dropped without failing the rest: two entries go in, one
  // item is quarantined, and the detail does not mention the service.
  const json::Value moved =
      parsed(call("uninstaller_reclaim {\"paths\":[\"service:FooSvc\"," + js(leftover.string()) + "]}"));
  EXPECT_TRUE(moved.find("ok")->as_bool());
  EXPECT_THAT(moved.find("summary")->as_string(), StartsWith("Quarantined 1 item(s)"));
  EXPECT_THAT(moved.find("detail")->as_string(), Not(HasSubstr("service:")));
  EXPECT_FALSE(fs::exists(leftover));
}

TEST_F(UninstallerCommands, OrphansAreNotGuessedFromAFailedInventory) {
  // No application claims this folder, so it would be listed as an orphan if a failed inventory
  // were taken for an empty one. That mistake would offer the data of installed programs for
  // removal.
  ASSERT_TRUE(velk::testing::write_sized_file(home() / "data" / "FooSoft" / "a", 5'000'000));
  const json::Value scan = parsed(call("uninstaller_orphans"));
  EXPECT_TRUE(scan.find("orphans")->as_array().empty());
  EXPECT_THAT(scan.find("note")->as_string(),
              StartsWith("Orphan scan skipped \xE2\x80\x94 installed-software inventory failed: "));
  // A skipped scan still carries its time, so it can be told when the attempt was made.
  EXPECT_FALSE(scan.find("scannedAt")->as_string().empty());
}

}  // namespace
}  // namespace velk::commands::uninstaller
