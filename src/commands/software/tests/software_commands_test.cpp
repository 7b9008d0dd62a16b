// The software commands end to end through velk-invoke. PowerShell cannot be
// started here, so the inventory answers its two failure notes; the scripted
// runs of velk-invoke stand in for a Windows machine's answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "shell/process_runner/powershell_runner.h"
#include "velk/base/json/parse.h"
#include "velk/base/json/writer.h"
#include "velk/testing/child_process.h"
#include "velk/testing/files.h"
#include "velk/testing/scoped_env.h"
#include "velk/testing/temp_dir.h"

namespace velk::commands {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Gives every test a fresh home folder and points the application data variables into it. A test
// that needs PowerShell or program answers calls scripted() first and then session(); the others
// run with nothing scripted.
class SoftwareCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // A script path inherited from the outer environment would replace the failures that the
    // unscripted tests expect.
    env_.unset("VELK_INVOKE_SCRIPTED_RUNS");
    env_.set("LOCALAPPDATA", (home_.path() / "local").string());
    env_.set("APPDATA", (home_.path() / "roaming").string());
  }

  // Plays all lines in one run and returns the answers in the order of the lines. Since the lines
  // are fixed beforehand, a test that must put one answer into a later request uses InvokeSession
  // instead.
  std::vector<std::string> session(const std::vector<std::string>& lines) {
    return velk::testing::run_invoke_worded(VELK_INVOKE_PATH, lines, home_.path(), std::chrono::minutes(3));
  }
  // Scripted answers for the session's PowerShell and program runs.
  void scripted(const std::string& document) {
    const fs::path runs = home_.path() / "runs.json";
    ASSERT_TRUE(velk::testing::write_file(runs, document));
    // Has to be set before the session starts, because a child process takes its environment at
    // launch.
    env_.set("VELK_INVOKE_SCRIPTED_RUNS", runs.string());
  }
  static json::Value answer_of(const std::string& line) {
    // Skips the leading word: "ok {...}" is parsed from the brace on. A line with no space is
    // parsed whole, as npos + 1 wraps to 0.
    auto v = json::parse(line.substr(line.find(' ') + 1));
    // Text that does not parse gives a default Value, so the failure shows up in the caller's
    // checks and not here.
    return v ? std::move(*v) : json::Value();
  }

  // Declared before env_ and therefore destroyed after it, so the folder is still there while the
  // variables that point into it are being undone.
  velk::testing::TempDir home_;
  velk::testing::ScopedEnv env_;
};

TEST_F(SoftwareCommands, WithoutPowerShellTheOverviewHoldsBothFailureNotes) {
  const auto a = session({"software_overview"});
  // ASSERT and not EXPECT, because the lines below index the vector and must not run on a short
  // answer.
  ASSERT_EQ(a.size(), 1u);
  ASSERT_THAT(a[0], StartsWith("ok {\"apps\":[],\"homebrew\":{\"installed\":false,"));
  const json::Value r = answer_of(a[0]);
  // Both scans fail separately and their notes are joined into one string: the registry note comes
  // first, then a middle dot and the AppX note.
  const std::string error = r.find("discoveryError")->as_string();
  EXPECT_THAT(error, StartsWith("Uninstall registry scan failed: failed to execute "));
  EXPECT_THAT(error, HasSubstr(" \xC2\xB7 AppX scan failed: failed to execute "));
  EXPECT_EQ(r.find("updates")->as_string(),
            "Windows Update detail lives in Security Centre posture \xE2\x80\x94 not duplicated here.");
}

TEST_F(SoftwareCommands, ScriptedInventoryIsSortedAndWithoutADiscoveryError) {
  // This text is pasted into a JSON string, so it is escaped twice: four backslashes become two
  // when the script document is read and one when the rows are read. Both rows have the same name
  // and key and must come out as one app.
  const std::string reg =
      R"({\"Rows\":[{\"Name\":\"Zeta\",\"Key\":\"HKCU:\\\\S\\\\Zeta\",\"Publisher\":\"Zeta\",\"EstimatedKb\":2048},)"
      R"({\"Name\":\"Zeta\",\"Key\":\"HKCU:\\\\S\\\\Zeta\",\"Publisher\":\"Zeta\"}]})";
  // Rows is a bare object here and not an array, and the single package must still be listed.
  const std::string appx =
      R"({\"Rows\":{\"Name\":\"Microsoft.WindowsCalculator\",\"PackageFullName\":\"Calc_1_x64__8wekyb3d8bbwe\",)"
      R"(\"Version\":\"11\",\"Publisher\":\"CN=Microsoft Corporation\"}})";
  // Each entry answers the PowerShell run whose script contains the given text, which is how the
  // two inventory scans get different output.
  scripted(R"({"powershell":[{"contains":"Get-AppxPackage","stdout":")" + appx +
           R"("},{"contains":"CurrentVersion\\Uninstall","stdout":")" + reg + R"("}]})");
  const auto a = session({"software_overview"});
  ASSERT_EQ(a.size(), 1u);
  // Sorting puts Microsoft before Zeta. The 2048 KB of the first Zeta row become 2.0 MB, and its
  // missing version becomes a dash. The paths carry the "appx:" and "reg:" forms that
  // software_uninstall_app takes back. The J delimiter is needed because the text contains a
  // bracket followed by a quote, which would end a plain raw string.
  EXPECT_THAT(a[0], StartsWith(
                        R"J(ok {"apps":[{"name":"Microsoft.WindowsCalculator (Store)","path":"appx:Calc_1_x64__8wekyb3d8bbwe",)J"
                        R"("bundleId":"Calc_1_x64__8wekyb3d8bbwe","version":"11","sizeMb":0.0,"inventoryGroup":"firstParty"},)"
                        R"({"name":"Zeta","path":"reg:HKCU:\\S\\Zeta","bundleId":"Zeta","version":"—","sizeMb":2.0,)"
                        R"("inventoryGroup":"thirdParty"}],"homebrew":)"));
  EXPECT_THAT(a[0], ::testing::Not(HasSubstr("discoveryError")));
}

TEST_F(SoftwareCommands, UninstallIsRefusedUntilConfirmed) {
  // The flag left out and the flag set to false must give the same refusal, so both expectations
  // share this text.
  const std::string refused =
      "\"summary\":\"Refused: confirmed=false. Uninstall requires explicit ConfirmModal acknowledgement "
      "(core-enforced).\"";
  // The first two requests decode and are refused by the command; the last two already fail in
  // decoding and so answer with "err".
  const auto a = session({R"(software_uninstall_app {"path":"appx:Contoso.App_1.0.0.0_x64__abc123"})",
                          R"(software_uninstall_app {"path":"reg:HKLM:\\x","confirmed":false})",
                          R"(software_uninstall_app {"path":"x","confirmed":"yes"})",
                          R"(software_uninstall_app {"confirmed":true})"});
  ASSERT_EQ(a.size(), 4u);
  EXPECT_EQ(a[0], "ok {\"ok\":false," + refused +
                      ",\"detail\":\"appx:Contoso.App_1.0.0.0_x64__abc123\",\"command\":\"software_uninstall_app\"}");
  EXPECT_EQ(a[1], "ok {\"ok\":false," + refused + R"(,"detail":"reg:HKLM:\\x","command":"software_uninstall_app"})");
  // A string is not converted to a boolean, so "yes" is an error and not a confirmation.
  EXPECT_THAT(a[2], StartsWith("err \"invalid args `confirmed` for command `software_uninstall_app`: "));
  EXPECT_THAT(a[3], StartsWith("err \"invalid args `path` for command `software_uninstall_app`: "));
}

TEST_F(SoftwareCommands, ConfirmedUninstallRefusesIdsOutsideTheTwoForms) {
  // All four are confirmed, so what stops them is the check of the id itself. "APPX:" is refused
  // while "AppX:" in the last request gets through to the removal.
  const auto a = session({R"(software_uninstall_app {"path":"APPX:Foo","confirmed":true})",
                          R"(software_uninstall_app {"path":"appx:bad name","confirmed":true})",
                          R"(software_uninstall_app {"path":"reg:HKLM:\\SOFTWARE\\Classes\\Foo","confirmed":true})",
                          R"(software_uninstall_app {"path":"AppX:Contoso.App_1.0.0.0_x64__abc123","confirmed":true})"});
  ASSERT_EQ(a.size(), 4u);
  EXPECT_EQ(a[0], "ok {\"ok\":false,\"summary\":\"Refused \xE2\x80\x94 Windows uninstall id must be reg:\xE2\x80\xA6 or "
                  "appx:\xE2\x80\xA6\",\"detail\":\"APPX:Foo\",\"command\":\"software_uninstall_app\"}");
  // The prefix was accepted, so this refusal comes from the package name check: the space makes
  // the name invalid, and the detail holds the name without "appx:".
  EXPECT_EQ(a[1], "ok {\"ok\":false,\"summary\":\"Refused \xE2\x80\x94 invalid AppX package name.\",\"detail\":\"bad "
                  "name\",\"command\":\"Remove-AppxPackage\"}");
  // The hive is right but the key is not below an Uninstall key, which is enough to refuse it
  // before anything is started.
  EXPECT_EQ(a[2], "ok {\"ok\":false,\"summary\":\"Refused \xE2\x80\x94 registry key outside Uninstall hives.\","
                  R"("detail":"reg:HKLM:\\SOFTWARE\\Classes\\Foo","command":"software_uninstall_app"})");
  // Without PowerShell the Store removal cannot start.
  EXPECT_THAT(a[3], StartsWith("ok {\"ok\":false,\"summary\":\"Remove-AppxPackage failed to start.\",\"detail\":"
                               "\"failed to execute "));
  EXPECT_THAT(a[3], HasSubstr("\"command\":\"Remove-AppxPackage -Package Contoso.App_1.0.0.0_x64__abc123\"}"));
}

TEST_F(SoftwareCommands, ScriptedVendorAndStoreUninstalls) {
  // Backslashes are doubled because the key is pasted as text into a JSON request.
  const std::string key = R"(HKLM:\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{GUID})";
  std::string program;
  // append_string adds the quotes and escapes, so the script document below inserts the path
  // without quotes of its own.
  json::append_string(program, powershell_exe_path());
  // The quiet string is only blanks, so the normal MsiExec string has to be used. The program
  // entries are taken in order: the two limited to one use give exit code 1603 and then 0, and the
  // unlimited one is left for the Store removal.
  scripted(R"({"powershell":[{"contains":"QuietUninstallString","argContains":"{GUID}","stdout":)"
           R"("{\"Quiet\":\"  \",\"Normal\":\"MsiExec.exe /X{GUID}\",\"Name\":\"Contoso Suite\",\"Error\":null}"}],)"
           R"("programs":[{"program":)" + program + R"(,"stdout":"exit=1603\r\n","times":1},)"
           R"({"program":)" + program + R"(,"stdout":"exit=0\r\n","times":1},)"
           R"({"program":)" + program + R"(,"stdout":"OK\r\n"}]})");
  const std::string uninstall = R"(software_uninstall_app {"confirmed":true,"path":"reg:)" + key + "\"}";
  // The two uninstall lines are identical; only the scripted exit codes make the first fail and
  // the second succeed, so the order of the requests must match the order of the script.
  const auto a = session({uninstall, uninstall,
                          R"(software_uninstall_app {"path":"appx:Contoso.App_1.0.0.0_x64__abc123","confirmed":true})"});
  ASSERT_EQ(a.size(), 3u);
  const json::Value failed = answer_of(a[0]);
  EXPECT_FALSE(failed.find("ok")->as_bool());
  EXPECT_EQ(failed.find("summary")->as_string(), "Vendor uninstall reported failure for Contoso Suite.");
  // Shows which command string was chosen and the exit code that made this run a failure.
  EXPECT_THAT(failed.find("detail")->as_string(), HasSubstr("\nstring=MsiExec.exe /X{GUID}\nexit=1603"));
  EXPECT_EQ(failed.find("command")->as_string(), "Start-Process (registry uninstall for Contoso Suite)");
  const json::Value finished = answer_of(a[1]);
  EXPECT_TRUE(finished.find("ok")->as_bool());
  EXPECT_EQ(finished.find("summary")->as_string(),
            "Vendor uninstall finished for Contoso Suite (QuietUninstall preferred).");
  // The detail is "OK" without the line end of the scripted output.
  EXPECT_EQ(a[2], "ok {\"ok\":true,\"summary\":\"Removed AppX package Contoso.App_1.0.0.0_x64__abc123.\",\"detail\":"
                  "\"OK\",\"command\":\"Remove-AppxPackage -Package Contoso.App_1.0.0.0_x64__abc123\"}");
}

TEST_F(SoftwareCommands, MacOnlyActionsAnswerNotApplicableAfterTheDeleteGate) {
  // One session stays open because the token has to be read from an answer before the delete
  // requests can be built, and all of them must reach the same process.
  velk::testing::InvokeSession s(VELK_INVOKE_PATH, home_.path());
  auto call = [&](const std::string& line) { return velk::testing::invoke_answer_word(s.call(line)); };
  // An empty path is fine here, since the command decodes it and does not use it.
  EXPECT_EQ(call(R"(software_gatekeeper_allow {"path":""})"),
            "ok {\"ok\":false,\"summary\":\"NotApplicable \xE2\x80\x94 Gatekeeper quarantine xattr is macOS-only.\","
            "\"detail\":\"On Windows use SmartScreen / Authenticode in Vovizive Zadadu.\",\"command\":"
            "\"software_gatekeeper_allow\"}");
  EXPECT_EQ(call("software_brew_doctor"),
            "ok {\"ok\":false,\"summary\":\"NotApplicable \xE2\x80\x94 Homebrew is macOS-only.\",\"detail\":\"\","
            "\"command\":\"brew doctor\"}");

  // The subject names the action and the path, and the path is the same one the delete requests
  // send.
  const std::string issued = call(R"(issue_purge_confirmation {"subject":"software-delete:/Applications/X.app"})");
  ASSERT_THAT(issued, StartsWith("ok "));
  const std::string token = answer_of(issued).as_string();
  // Includes the closing brace, so it completes both request lines below.
  std::string with_token = "\"confirmationToken\":";
  json::append_string(with_token, token);
  with_token += "}";
  // Consent is checked without using up the token: the next call sends the same token and gets
  // past this gate.
  EXPECT_EQ(call(R"(software_delete_app {"path":"/Applications/X.app","consent":false,)" + with_token),
            "ok {\"ok\":false,\"summary\":\"permanent delete refused: explicit consent is required\",\"detail\":\"\","
            "\"command\":\"software_delete_app\"}");
  const std::string delete_line = R"(software_delete_app {"path":"/Applications/X.app","consent":true,)" + with_token;
  // With consent and a valid token the gate opens, and only then does the platform answer appear.
  EXPECT_EQ(call(delete_line),
            "ok {\"ok\":false,\"summary\":\"NotApplicable \xE2\x80\x94 permanent .app delete is macOS-only.\","
            "\"detail\":\"On Windows use Uninstall (vendor / AppX) then Smart Uninstaller for leftovers.\","
            "\"command\":\"software_delete_app\"}");
  // The same line a second time is refused, because the call before it spent the token.
  EXPECT_EQ(call(delete_line),
            "ok {\"ok\":false,\"summary\":\"permanent delete refused: confirmation token is not valid\",\"detail\":"
            "\"\",\"command\":\"software_delete_app\"}");
  // A null token is a decoding error and not a refusal by the command.
  EXPECT_THAT(call(R"(software_delete_app {"path":"p","consent":true,"confirmationToken":null})"),
              StartsWith("err \"invalid args `confirmationToken` for command `software_delete_app`: "));
}

}  // namespace
}  // namespace velk::commands
