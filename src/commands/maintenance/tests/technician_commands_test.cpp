// The preference, helper, sign-in and recovery commands end to end through
// velk-invoke, with the registry in the test's own per-user store.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "velk/testing/child_process.h"
#include "velk/testing/invoke_answers.h"
#include "velk/testing/scoped_env.h"
#include "velk/testing/temp_dir.h"

namespace velk::commands {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using velk::testing::worded_json;

// Fixture whose temporary home holds both app-data folders. Members are destroyed in reverse
// order, so env_ goes before the folder its values point into.
class TechnicianCommands : public ::testing::Test {
 protected:
  TechnicianCommands() {
    env_.set("LOCALAPPDATA", (home_.path() / "local").string());
    env_.set("APPDATA", (home_.path() / "roaming").string());
  }
  // Passes the whole list to velk-invoke in one call. The tests rely on one answer per line in the
  // same order, so they check the answer count before indexing.
  std::vector<std::string> run(const std::vector<std::string>& lines) {
    return velk::testing::run_invoke_worded(VELK_INVOKE_PATH, lines, home_.path());
  }
  velk::testing::TempDir home_;
  velk::testing::ScopedEnv env_;
};

TEST_F(TechnicianCommands, UpdateCheckPreferenceRoundTrip) {
  const auto answers = run({"update_check_pref_get {}", "helper_status {}", R"(update_check_pref_set {"enabled":true})",
                            "update_check_pref_get {}", "helper_status {}", R"(update_check_pref_set {"enabled":"yes"})"});
  ASSERT_EQ(answers.size(), 6u);
  // The x delimiter is needed because the expected text itself contains a parenthesis followed by
  // a quote, which would end a plain raw string. Answers are JSON text, so one registry backslash
  // appears doubled here.
  EXPECT_EQ(answers[0], R"x(ok {"enabled":false,"source":"default-off (HKCU\\Software\\OSTEL absent)"})x");
  EXPECT_THAT(worded_json(answers[1]).find("registryPrefsNote")->as_string(), StartsWith("HKCU\\Software\\OSTEL: absent"));
  EXPECT_EQ(answers[2], R"(ok {"ok":true,"summary":"Update check at startup enabled (opt-in).",)"
                        R"("detail":"Wrote HKCU\\Software\\OSTEL\\UpdateCheckEnabled=1","command":"update_check_pref_set enabled=true"})");
  EXPECT_EQ(answers[3], R"(ok {"enabled":true,"source":"HKCU\\Software\\OSTEL\\UpdateCheckEnabled=1"})");
  // One value after one successful write: helper_status reads the same key that the preference
  // command wrote.
  EXPECT_THAT(worded_json(answers[4]).find("registryPrefsNote")->as_string(),
              HasSubstr("value_count=1; names=UpdateCheckEnabled"));
  // A string in place of a boolean fails while the arguments are decoded, so the answer is err
  // with the argument's name, not a record with ok false.
  EXPECT_THAT(answers[5], StartsWith("err \"invalid args `enabled`"));
}

TEST_F(TechnicianCommands, HelperSignInAndRecoveryOnThisMachine) {
  const auto answers =
      run({"helper_status {}", R"(helper_run {"actionId":"kill","arg":"4242"})", R"(helper_run {"actionId":"kill"})",
           "auth_overview {}", "auth_keychain_check {}", "auth_open_users_settings {}", "recovery_overview {}",
           R"(recovery_create_snapshot {"note":"before"})", "recovery_tm_status {}",
           "recovery_open_migration_assistant {}", "recovery_create_snapshot {}"});
  ASSERT_EQ(answers.size(), 11u);
  const json::Value status = worded_json(answers[0]);
  EXPECT_EQ(status.find("mode")->as_string(), "windows-readonly");
  const json::Array& services = status.find("backgroundServices")->as_array();
  ASSERT_EQ(services.size(), 1u);
  EXPECT_EQ(services[0].find("name")->as_string(), "services");
  // The kill action answers identically with and without arg, so a missing arg is no decoding
  // error here.
  EXPECT_EQ(answers[1], answers[2]);
  EXPECT_FALSE(worded_json(answers[1]).find("ok")->as_bool());

  const json::Value auth = worded_json(answers[3]);
  EXPECT_THAT(auth.find("filevault")->find("detail")->as_string(), StartsWith("Unavailable: "));
  EXPECT_TRUE(auth.find("accounts")->as_array().empty());
  EXPECT_EQ(auth.find("keychains")->as_array()[0].find("kind")->as_string(), "unavailable");
  // The three bytes are the UTF-8 form of an em dash, which stands alone as the detail.
  EXPECT_EQ(worded_json(answers[4]).find("detail")->as_string(), "\xE2\x80\x94");
  const json::Value users = worded_json(answers[5]);
  EXPECT_FALSE(users.find("ok")->as_bool());
  EXPECT_EQ(users.find("summary")->as_string(), "Could not open Accounts settings.");
  // The record names the command even though opening the page failed.
  EXPECT_EQ(users.find("command")->as_string(), "explorer.exe ms-settings:otherusers");

  const json::Value recovery = worded_json(answers[6]);
  EXPECT_FALSE(recovery.find("tmEnabled")->as_bool());
  EXPECT_THAT(recovery.find("tmDestinations")->as_string(), StartsWith("Unavailable: "));
  EXPECT_TRUE(recovery.find("apfsSnapshots")->as_array().empty());
  EXPECT_TRUE(recovery.find("trashItems")->as_array().empty());
  EXPECT_FALSE(worded_json(answers[7]).find("ok")->as_bool());
  EXPECT_TRUE(worded_json(answers[8]).find("ok")->as_bool());
  EXPECT_EQ(worded_json(answers[9]).find("summary")->as_string(), "Could not open Backup settings.");
  // Unlike answer 7, which has a note and gets a record with ok false, a missing note is an
  // argument error.
  EXPECT_THAT(answers[10], HasSubstr("invalid args `note`"));
}

}  // namespace
}  // namespace velk::commands
