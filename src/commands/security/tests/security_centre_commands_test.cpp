// The security centre and configuration-profile commands end to end through
// velk-invoke: on this machine (no PowerShell, none of the Windows tools) and
// with scripted answers as a Windows machine would give them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "velk/base/json/parse.h"
#include "velk/base/json/value.h"
#include "velk/base/json/writer.h"
#include "velk/testing/child_process.h"
#include "velk/testing/files.h"
#include "velk/testing/scoped_env.h"
#include "velk/testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using velk::json::Value;

// Gives each test its own home folder and points the data and temp variables into it, so the
// commands neither read nor leave anything outside. env_ is declared after home_ and is therefore
// destroyed first, while the folder its values name still exists.
class SecurityCentreCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must exist before the checks run: fs::is_empty throws on a path that is not there.
    fs::create_directories(temp());
    env_.set("LOCALAPPDATA", (home_.path() / "local").string());
    env_.set("TEMP", temp().string());
    // The temp folder is looked up under TEMP on Windows and TMPDIR on POSIX systems, so both get
    // the same value.
    env_.set("TMPDIR", temp().string());
    // A script file named in the outer environment would otherwise answer for this machine in the
    // tests that call no script().
    env_.unset("VELK_INVOKE_SCRIPTED_RUNS");
  }
  fs::path temp() const { return home_.path() / "temp"; }

  // Must be called before session(), because the child takes the variable from the environment it
  // starts with. If the write fails, ASSERT_TRUE leaves only this helper, so the variable stays
  // unset.
  void script(const Value& runs) {
    const fs::path file = home_.path() / "runs.json";
    velk::json::Writer w;
    w.value(runs);
    ASSERT_TRUE(velk::testing::write_file(file, w.take()));
    env_.set("VELK_INVOKE_SCRIPTED_RUNS", file.string());
  }
  // Answers come back in the order of the lines, and the tests pick them by that index. Each is
  // reworded to a status word, a space and the JSON, as in "ok []".
  std::vector<std::string> session(const std::vector<std::string>& lines) {
    auto answers = velk::testing::run_invoke_session(VELK_INVOKE_PATH, lines, home_.path(), std::chrono::minutes(3));
    for (auto& a : answers) a = velk::testing::invoke_answer_word(a);
    return answers;
  }
  // Cuts through the first space, so "ok [1]" parses as "[1]". Without a space, npos + 1 wraps to
  // 0 and the whole text is parsed. Text that does not parse gives an empty Value.
  static Value parsed(const std::string& answer) {
    auto v = velk::json::parse(answer.substr(answer.find(' ') + 1));
    return v ? std::move(*v) : Value();
  }
  static std::vector<std::string> ids(const Value& profiles) {
    std::vector<std::string> out;
    for (const Value& p : profiles.as_array()) out.push_back(p.find("identifier")->as_string());
    return out;
  }
  static std::string first_reason(const Value& profile) {
    return profile.find("reasons")->as_array().at(0).as_string();
  }

  velk::testing::TempDir home_;
  velk::testing::ScopedEnv env_;
};

TEST_F(SecurityCentreCommands, HereEverySourceSaysWhyItHasNothing) {
  const auto a = session({"security_config_profiles", "security_centre_macos_status", "security_system_extensions",
                          "security_listening_ports", "security_centre_windows_status", "platform_host"});
  ASSERT_EQ(a.size(), 6u);

  ASSERT_THAT(a[0], StartsWith("ok [{\"identifier\":\"gpresult\","));
  const Value profiles = parsed(a[0]);
  ASSERT_EQ(ids(profiles), (std::vector<std::string>{"gpresult", "reg-policies", "dsregcmd"}));
  const auto& list = profiles.as_array();
  // The failure text inside the brackets depends on the machine, so only the fixed words around it
  // and the program name are pinned.
  EXPECT_THAT(first_reason(list[0]), StartsWith("Unavailable: gpresult /x failed ("));
  EXPECT_THAT(first_reason(list[0]), HasSubstr("gpresult.exe"));
  EXPECT_THAT(first_reason(list[0]), HasSubstr("). On workgroup PCs this is often expected."));
  EXPECT_THAT(first_reason(list[1]), StartsWith("Unavailable: "));
  EXPECT_THAT(first_reason(list[1]), HasSubstr("powershell.exe"));
  EXPECT_THAT(first_reason(list[2]), StartsWith("Unavailable: dsregcmd /status failed ("));
  EXPECT_THAT(first_reason(list[2]), HasSubstr("). Degraded — do not invent join state."));
  EXPECT_TRUE(fs::is_empty(temp())) << "gpresult's report folder was left behind";

  const Value mac = parsed(a[1]);
  EXPECT_EQ(mac.find("platform")->as_string(), "not_applicable");
  EXPECT_THAT(mac.find("gatekeeper")->find("check")->find("detail")->as_string(),
              StartsWith("NotApplicable — Gatekeeper is macOS-only."));
  EXPECT_THAT(mac.find("xprotect")->find("check")->find("detail")->as_string(),
              StartsWith("NotApplicable — XProtect is macOS-only."));

  // An empty list, not an "Unavailable" entry as the ports give below.
  EXPECT_EQ(a[2], "ok []");

  const Value ports = parsed(a[3]);
  // The reason sits in the same list that otherwise holds sockets, so a reader tells the two apart
  // by the "Unavailable: " prefix.
  ASSERT_EQ(ports.as_array().size(), 1u);
  EXPECT_THAT(ports.as_array()[0].as_string(), StartsWith("Unavailable: "));

  const Value windows = parsed(a[4]);
  // The expected platform comes from platform_host in the same session, which keeps the test free
  // of a fixed system name.
  EXPECT_EQ(windows.find("platform")->as_string(), parsed(a[5]).find("os")->as_string());
  const Value* defender = windows.find("defender");
  ASSERT_NE(defender, nullptr);
  EXPECT_EQ(defender->find("check")->find("state")->as_string(), "unknown");
  EXPECT_THAT(defender->find("check")->find("detail")->as_string(), StartsWith("Unavailable: "));
  for (const char* key : {"antivirusEnabled", "realTimeProtectionEnabled", "antivirusSignatureVersion",
                          "antivirusSignatureLastUpdated", "amEngineVersion", "amRunningMode"}) {
    // The key has to be present and null: an unanswered question must not read as false or be left
    // out. The assertion also guards the dereference on the next line.
    ASSERT_NE(defender->find(key), nullptr) << key;
    EXPECT_TRUE(defender->find(key)->is_null()) << key;
  }
  // Matched on the raw text, so this pins the key order and the empty array as well as the values.
  EXPECT_THAT(a[4], HasSubstr("\"thirdPartyAvActive\":false,\"thirdPartyProducts\":[]},\"scannedAt\":\""));
}

TEST_F(SecurityCentreCommands, ScriptedAnswersAsAWindowsMachineGivesThem) {
  // PowerShell answers are listed with a piece of the command text, program answers with the full
  // path of the program.
  script(Value::object(
      {{"powershell",
        Value::array({Value::object({{"contains", "Get-NetTCPConnection"},
                                     {"stdout", R"(["0.0.0.0:135 pid=1044","[::]:445 pid=4"])"}}),
                      Value::object({{"contains", "HKLM Windows Policies"},
                                     {"stdout", R"({"Rows":[{"Hive":"HKLM Policies","Name":"Microsoft","ChildCount":7}],"Error":null})"}})})},
       {"programs",
        Value::array({Value::object({{"program", "C:\\Windows\\System32\\gpresult.exe"}, {"stdout", "INFO: none"}}),
                      Value::object({{"program", "C:\\Windows\\System32\\dsregcmd.exe"},
                                     {"stdout", "  AzureAdJoined : YES\r\n  JoinError : 0x80070005\r\n"}})})}}));
  const auto a = session({"security_config_profiles", "security_listening_ports"});
  ASSERT_EQ(a.size(), 2u);
  const Value profiles = parsed(a[0]);
  // The registry row supplies the middle identifier: Hive "HKLM Policies" and Name "Microsoft"
  // join with a backslash after "reg:". dsregcmd becomes "dsregcmd:status" now that it has output,
  // while gpresult keeps its plain name.
  ASSERT_EQ(ids(profiles), (std::vector<std::string>{"gpresult", "reg:HKLM Policies\\Microsoft", "dsregcmd:status"}));
  const auto& list = profiles.as_array();
  // The scripted gpresult prints text but writes no report, so its output is quoted in the reason
  // instead. The newline at the end is not in the scripted text.
  EXPECT_EQ(first_reason(list[0]),
            "Unavailable: gpresult produced no XML. Elevation or domain membership may be required. INFO: none\n");
  // The 7 is the ChildCount of the scripted row.
  EXPECT_EQ(first_reason(list[1]), "Policy key present under HKLM Policies (≈7 child entries).");
  EXPECT_EQ(list[2].find("risk")->as_string(), "medium");
  EXPECT_EQ(list[2].find("reasons")->as_array().size(), 5u);
  EXPECT_TRUE(fs::is_empty(temp()));

  EXPECT_EQ(a[1], "ok [\"0.0.0.0:135 pid=1044\",\"[::]:445 pid=4\"]");
}

}  // namespace
