// The security posture command end to end through velk-invoke: on this
// machine (no PowerShell) and with scripted answers as a Windows machine
// would give them.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "velk/base/json/parse.h"
#include "velk/base/json/value.h"
#include "velk/base/json/writer.h"
#include "velk/testing/child_process.h"
#include "velk/testing/files.h"
#include "velk/testing/invoke_fixture.h"
#include "velk/testing/scoped_env.h"
#include "velk/testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using velk::json::Value;

// The checks in the order the report must list them, each with its weight. The weights add up to
// 100: 20 + 14 + 12 + 10 + 8 + 8 + 10 + 10 + 8.
const std::vector<std::pair<std::string, std::uint64_t>> kOrder = {
    {"bitlocker", 20}, {"defender", 14},   {"firewall", 12},       {"uac", 10},      {"smartscreen", 8},
    {"tpm", 8},        {"secure_boot", 10}, {"windows_update", 10}, {"antivirus", 8}};

// One PowerShell rule: scripts containing `contains` print `stdout`.
Value rule(std::string contains, std::string stdout_text, std::optional<std::uint64_t> times = std::nullopt) {
  Value r = Value::object({{"contains", std::move(contains)}, {"stdout", std::move(stdout_text)}});
  // Without a limit the key is left out. With one, the rule is used up after that many answers and
  // a later rule for the same script takes over; the two-run test is built on this.
  if (times) r.as_object().emplace_back("times", *times);
  return r;
}

// Answers under which every check passes.
std::vector<Value> passing_rules(std::optional<std::uint64_t> times = std::nullopt) {
  // Nine rules, one for each check. ScriptedAnswersGiveTheScoreAndRating counts nine back from the
  // end, so a rule added here needs a change there too.
  return {
      rule("AntiVirusProduct", R"({"ok":true,"products":[{"displayName":"Windows Defender","productState":397568}]})",
           times),
      rule("Get-BitLockerVolume",
           R"([{"MountPoint":"C:","VolumeStatus":"FullyEncrypted","ProtectionStatus":"On",)"
           R"("EncryptionPercentage":100,"VolumeType":"OperatingSystem"}])",
           times),
      rule("Get-MpComputerStatus",
           R"({"AMServiceEnabled":true,"AntivirusEnabled":true,"RealTimeProtectionEnabled":true,)"
           R"("AMRunningMode":"Normal","AMEngineVersion":"1.1"})",
           times),
      rule("Get-NetFirewallProfile", R"([{"Name":"Domain","Enabled":1},{"Name":"Private","Enabled":1}])", times),
      rule("ConsentPromptBehaviorAdmin", R"({"ok":true,"EnableLUA":1,"ConsentPromptBehaviorAdmin":5})", times),
      rule("SmartScreen", R"({"ok":true,"ExplorerSmartScreenEnabled":"RequireAdmin"})", times),
      rule("Get-Tpm", R"({"ok":true,"TpmPresent":true,"TpmReady":true,"TpmEnabled":true})", times),
      rule("Confirm-SecureBootUEFI", R"({"ok":true,"SecureBoot":true})", times),
      rule("Microsoft.Update.Session", R"({"ok":true,"PendingCount":0})", times),
  };
}

// Runs security_posture in child processes, with PowerShell answers written to numbered JSON files
// in the test's temporary folder.
class SecurityPostureCommand : public velk::testing::InvokeTest {
 protected:
  fs::path scripted(const std::vector<Value>& powershell) {
    // The counter gives each call its own file, so a second script in one test does not overwrite
    // the first.
    const fs::path file = tmp.path() / ("runs-" + std::to_string(++files_) + ".json");
    velk::json::Writer w(velk::json::Writer::Style::Compact);
    w.value(Value::object({{"powershell", Value(velk::json::Array(powershell.begin(), powershell.end()))}}));
    EXPECT_TRUE(velk::testing::write_file(file, w.take()));
    return file;
  }
  std::vector<std::string> child_environment() const override {
    // Removes an inherited VELK_INVOKE_SCRIPTED_RUNS, so a call without a file really runs
    // unscripted.
    std::vector<std::string> env =
        velk::testing::environment_without({"LOCALAPPDATA=", "HOME=", "VELK_INVOKE_SCRIPTED_RUNS="});
    env.push_back("HOME=" + (tmp.path() / "home").string());
    env.push_back("LOCALAPPDATA=" + (tmp.path() / "local").string());
    return env;
  }
  // One call with the given scripted runs (none when empty): what it printed.
  std::string invoke(const fs::path& runs, std::string* err_text = nullptr) const {
    velk::testing::ChildStart start = invoke_start({"security_posture"});
    if (!runs.empty()) start.env.push_back("VELK_INVOKE_SCRIPTED_RUNS=" + runs.string());
    const std::string out = run(start);
    // Belongs to the run just finished, so it is read after run() and before the next one.
    if (err_text) *err_text = error_output();
    return out;
  }
  static Value resolved(const std::string& line) {
    auto v = velk::json::parse(line);
    EXPECT_TRUE(v.ok()) << line;
    // A missing answer is recorded as a failure and becomes a null Value, which avoids following a
    // null pointer.
    const Value* r = v.ok() ? v->find("resolved") : nullptr;
    EXPECT_NE(r, nullptr) << line;
    return r ? *r : Value();
  }
  static void expect_nine_in_order(const Value& report) {
    const auto& checks = report.find("checks")->as_array();
    // ASSERT_* needs a void function and leaves only this helper, not the calling test. It keeps
    // the loop from indexing past a list that is too short.
    ASSERT_EQ(checks.size(), kOrder.size());
    for (std::size_t i = 0; i < kOrder.size(); ++i) {
      EXPECT_EQ(checks[i].find("id")->as_string(), kOrder[i].first);
      EXPECT_EQ(checks[i].find("weight")->as_uint(), kOrder[i].second);
    }
  }
  // Returns a reference into `report`, so the report must outlive its use; the tests keep it in a
  // local variable.
  static const Value& check(const Value& report, std::string_view id) {
    for (const Value& c : report.find("checks")->as_array())
      if (c.find("id")->as_string() == id) return c;
    ADD_FAILURE() << "no check " << id;
    // Static, because the reference returned after a failed search must stay valid when the
    // function has ended.
    static const Value none;
    return none;
  }

  int files_ = 0;
};

// Checks that nothing readable means nine "unknown" checks, a score of 0 and the verdict
// "critical". Each check gives its reason and offers no remediation.
TEST_F(SecurityPostureCommand, WithoutPowerShellNothingIsMadeUp) {
  const Value r = resolved(invoke({}));
  EXPECT_EQ(r.find("score")->as_uint(), 0u);
  EXPECT_EQ(r.find("verdict")->as_string(), "critical");
  expect_nine_in_order(r);
  for (const Value& c : r.find("checks")->as_array()) {
    EXPECT_EQ(c.find("state")->as_string(), "unknown");
    EXPECT_TRUE(c.find("detail")->as_string().starts_with("Unavailable: ")) << c.find("detail")->as_string();
    EXPECT_TRUE(c.find("remediation")->is_null());
  }
  EXPECT_FALSE(r.find("scannedAt")->as_string().empty());
}

// One process, two runs: every reading passing, then the mixed example
// (firewall warn, account control fail, TPM unreadable).
TEST_F(SecurityPostureCommand, ScriptedAnswersGiveTheScoreAndRating) {
  // The order of the rules decides the outcome. The final list is three passing rules good for one
  // answer, three mixed rules without a limit, then the nine passing rules.
  std::vector<Value> rules = passing_rules();
  rules.insert(rules.begin(), {rule("Get-NetFirewallProfile", R"([{"Name":"Domain","Enabled":true}])", 1),
                               rule("ConsentPromptBehaviorAdmin", R"({"ok":true,"EnableLUA":1})", 1),
                               rule("Get-Tpm", R"({"ok":true,"TpmPresent":true,"TpmReady":true,"TpmEnabled":true})", 1)});
  // end() - 9 is the first of the nine passing rules, so the mixed rules land at index 3, behind
  // the one-time rules and ahead of the passing rules for the same scripts. The first run uses up
  // the one-time rules; the second gets the mixed answers.
  rules.insert(rules.end() - 9, {rule("Get-NetFirewallProfile",
                                      R"([{"Name":"Domain","Enabled":true},{"Name":"Public","Enabled":false}])"),
                                 rule("ConsentPromptBehaviorAdmin", R"({"ok":true,"EnableLUA":0})"),
                                 rule("Get-Tpm", R"({"ok":false,"__error":"Access denied"})")});
  // Set in this process because run_invoke_session is given no environment of its own; `use` must
  // stay alive until the session has ended.
  velk::testing::ScopedEnv use("VELK_INVOKE_SCRIPTED_RUNS", scripted(rules).string());
  // Both commands go to one session, since the one-time rules must still be used up when the
  // second command runs. Each command prints one line.
  const auto lines = velk::testing::run_invoke_session(VELK_INVOKE_PATH, {"security_posture", "security_posture"},
                                                       tmp.path(), std::chrono::minutes(2));
  ASSERT_EQ(lines.size(), 2u);
  const Value all = resolved(lines[0]);
  EXPECT_EQ(all.find("score")->as_uint(), 100u);
  EXPECT_EQ(all.find("verdict")->as_string(), "strong");
  expect_nine_in_order(all);

  const Value mixed = resolved(lines[1]);
  EXPECT_EQ(check(mixed, "firewall").find("state")->as_string(), "warn");
  EXPECT_EQ(check(mixed, "uac").find("state")->as_string(), "fail");
  // The script's own "__error" text is carried into the detail.
  EXPECT_EQ(check(mixed, "tpm").find("detail")->as_string(), "Unavailable: Access denied");
  // Firewall (12), account control (10) and TPM (8) differ from the first run; the other six
  // checks, worth 70 together, still pass.
  EXPECT_EQ(mixed.find("score")->as_uint(), 82u);
  EXPECT_EQ(mixed.find("verdict")->as_string(), "adequate");
}

// Windows PowerShell prints BitLocker's enumerations as numbers and the
// percentage with a fraction; the Defender select list prints AMRunningMode.
TEST_F(SecurityPostureCommand, AnswersAsWindowsPowerShellPrintsThem) {
  std::vector<Value> rules = {
      rule("Get-BitLockerVolume", R"({"MountPoint":"C:","VolumeStatus":1,"ProtectionStatus":1,)"
                                  R"("EncryptionPercentage":37.5,"VolumeType":0})"),
      rule("Get-MpComputerStatus", R"({"AMServiceEnabled":true,"AntivirusEnabled":true,)"
                                   R"("RealTimeProtectionEnabled":true,"NISEnabled":true,"AMRunningMode":"Passive Mode"})")};
  const Value r = resolved(invoke(scripted(rules)));
  const Value& bitlocker = check(r, "bitlocker");
  EXPECT_EQ(bitlocker.find("state")->as_string(), "pass");
  // The first colon belongs to the mount point "C:", the second separates it from the values. 37.5
  // is cut to 37, not rounded up to 38.
  EXPECT_EQ(bitlocker.find("detail")->as_string(), "C:: protection=1, status=1, encrypted=37%");
  const Value& defender = check(r, "defender");
  // No antivirus rule is scripted, so no other product counts as active and passive mode gives a
  // warning even with real-time protection on.
  EXPECT_EQ(defender.find("state")->as_string(), "warn");
  EXPECT_TRUE(defender.find("detail")->as_string().starts_with(
      "Defender is in passive mode with no third-party AV reported active. mode=Passive Mode, realtime=true"))
      << defender.find("detail")->as_string();
}

TEST_F(SecurityPostureCommand, AnUnreadableScriptedRunsFileStopsBeforeAnyCall) {
  // Valid JSON, but the rule lacks "contains", so nothing says which script it answers.
  const fs::path bad = tmp.path() / "bad.json";
  ASSERT_TRUE(velk::testing::write_file(bad, R"({"powershell": [{"stdout": "no contains"}]})"));
  std::string err;
  // Empty output shows that the file is checked before the command gets to print an answer.
  EXPECT_EQ(invoke(bad, &err), "");
  // The message must name the variable, the file and, further on, the key that is missing.
  EXPECT_TRUE(err.starts_with("velk-invoke: VELK_INVOKE_SCRIPTED_RUNS: " + bad.string() + ": ")) << err;
  EXPECT_NE(err.find("contains"), std::string::npos) << err;
  // A file that does not exist is reported under the same prefix; `err` is overwritten by this
  // second call.
  invoke(tmp.path() / "missing.json", &err);
  EXPECT_TRUE(err.starts_with("velk-invoke: VELK_INVOKE_SCRIPTED_RUNS: ")) << err;
}

}  // namespace
