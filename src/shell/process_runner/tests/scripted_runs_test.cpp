// The scripted runs of developer tools: rules read from one JSON document
// answer PowerShell scripts and programs in place of the runners in use.
#include "shell/process_runner/testing/scripted_runs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/process_runner/testing/fake_program_runner.h"
#include "velk/testing/files.h"
#include "velk/testing/temp_dir.h"

namespace velk::testing {
namespace {

// A parse error fails the test here but still gives an empty rule set, so the caller goes on
// without reading a value that is not there.
ScriptedRunsFile rules(std::string_view text) {
  auto file = parse_scripted_runs(text);
  EXPECT_TRUE(file.ok()) << file.error();
  return file.ok() ? std::move(*file) : ScriptedRunsFile{};
}

// Folds both outcomes into one string, so a single comparison also catches a success where a
// failure was expected. Values are encoded again, so spacing in the scripted output does not
// matter.
std::string answer_or_failure(const Result<JsonValue>& r) { return r ? json::encode(*r) : "failure: " + r.error(); }

TEST(ScriptedRuns, PowerShellRulesMatchInFileOrderThroughTheRealOutputReading) {
  // Constructing `runs` is enough to put the rules in force. The narrower signature rule has to
  // come first: the second one has no argContains and would otherwise answer for C:\Good too.
  ScriptedRuns runs(rules(R"J({"powershell": [
    {"contains": "get-authenticodesignature", "argContains": "C:\\Good", "stdout": "{\"ok\":true,\"Status\":\"Valid\"}"},
    {"contains": "Get-AuthenticodeSignature", "stdout": "{\"ok\":true,\"Status\":\"NotSigned\"}"},
    {"contains": "Get-Tpm", "stdout": "", "stderr": "boom", "code": 1},
    {"contains": "Get-NetFirewallProfile", "stdout": "\ufeff  [1,2]  "},
    {"contains": "Confirm-SecureBootUEFI", "failure": "failed to execute powershell.exe: Access is denied. (os error 5)"},
    {"contains": "Microsoft.Update.Session", "timedOut": true, "stdout": "not json"}
  ]})J"));
  const std::string sig = "Get-AuthenticodeSignature -FilePath $Target";
  // Letter case is ignored in the script text and kept in the argument values.
  EXPECT_EQ(answer_or_failure(powershell_run(sig, {{"Target", "C:\\Good\\a.exe"}}, 8)), R"({"ok":true,"Status":"Valid"})");
  // "C:\good" does not contain "C:\Good", so the first rule is passed over and the general one
  // answers.
  EXPECT_EQ(answer_or_failure(powershell_run(sig, {{"Target", "C:\\good\\a.exe"}}, 8)),
            R"({"ok":true,"Status":"NotSigned"})");
  // A failing exit code is reported with the text of standard error.
  EXPECT_EQ(answer_or_failure(powershell_run("Get-Tpm", {}, 30)), "failure: PowerShell failed (code 1): boom");
  // The byte order mark and the spaces are stripped before the JSON is parsed, as for output of a
  // real run.
  EXPECT_EQ(answer_or_failure(powershell_run("Get-NetFirewallProfile", {}, 30)), "[1,2]");
  // A "failure" rule stands for a start that failed, and its text comes through unchanged.
  EXPECT_EQ(answer_or_failure(powershell_run("Confirm-SecureBootUEFI", {}, 30)),
            "failure: failed to execute powershell.exe: Access is denied. (os error 5)");
  // The time-out is not reported as such: the output is still parsed, and that is what fails. Only
  // the beginning is compared, as the rest is the parser's own wording.
  EXPECT_TRUE(answer_or_failure(powershell_run("Microsoft.Update.Session", {}, 25))
                  .starts_with("failure: PowerShell JSON parse failed: "));
  // No rule: powershell.exe cannot be started, as on this machine.
  EXPECT_EQ(answer_or_failure(powershell_run("Get-BitLockerVolume", {}, 30)),
            "failure: failed to execute " + powershell_exe_path() + ": No such file or directory (os error 2)");
  // The envelope still refuses a bad parameter name before any rule answers.
  EXPECT_EQ(answer_or_failure(powershell_run(sig, {{"bad-name", "x"}}, 8)),
            "failure: invalid PowerShell parameter name: bad-name");
}

TEST(ScriptedRuns, TimesGivesASequenceOfAnswersForOneScript) {
  // A rule with "times" drops out once it is used up and the next match takes over. Calls one and
  // two get "1", call three gets "2", and call four finds no rule left, so it fails like an
  // unscripted script.
  ScriptedRuns runs(rules(R"({"powershell": [
    {"contains": "Get-MpComputerStatus", "stdout": "1", "times": 2},
    {"contains": "Get-MpComputerStatus", "stdout": "2", "times": 1}
  ]})"));
  std::vector<std::string> seen;
  for (int i = 0; i < 4; ++i) seen.push_back(answer_or_failure(powershell_run("Get-MpComputerStatus", {}, 30)));
  EXPECT_EQ(seen[0], "1");
  EXPECT_EQ(seen[1], "1");
  EXPECT_EQ(seen[2], "2");
  EXPECT_TRUE(seen[3].starts_with("failure: failed to execute ")) << seen[3];
}

TEST(ScriptedRuns, ProgramRulesAnswerTheirProgramAndLeaveTheRestToTheRunnerBefore) {
  // Declared first so that it is destroyed last, after the override and the rules that hand calls
  // on to it.
  FakeProgramRunner before;
  before.otherwise(CannedRun::output("from the runner before"));
  ScopedOverride<ProgramRunner> real(before);
  const std::string gp = system32_dir("gpresult.exe");
  const std::string ds = system32_dir("dsregcmd.exe");
  // json::encode adds the quotes and doubles the backslashes of the path, so the joined pieces
  // form valid JSON. The first rule answers only for its exact argument list; the second names no
  // arguments and takes any.
  ScriptedRuns runs(rules(R"({"programs": [
    {"program": )" + json::encode(gp) + R"(, "args": ["/x", "f.xml"], "stdout": "exact", "code": 3},
    {"program": )" + json::encode(ds) + R"(, "stdout": "once", "times": 1}
  ]})"));
  auto exact = run_allowlisted_program(gp, {"/x", "f.xml"}, 25);
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ(exact->stdout_text, "exact");
  EXPECT_EQ(exact->code, 3);
  EXPECT_FALSE(exact->success);
  // The program matches but the arguments differ, so the call passes through.
  EXPECT_EQ(run_allowlisted_program(gp, {"/r"}, 25)->stdout_text, "from the runner before");
  EXPECT_EQ(run_allowlisted_program(ds, {"/status"}, 30)->stdout_text, "once");
  // The single use is spent, so the same call now reaches the earlier runner.
  EXPECT_EQ(run_allowlisted_program(ds, {"/status"}, 30)->stdout_text, "from the runner before");
  // The two calls are the ones that passed through, "/r" and the second "/status"; runs answered
  // by a rule are not seen by the earlier runner.
  EXPECT_EQ(before.calls().size(), 2u);
}

TEST(ScriptedRuns, ADocumentThatCannotBeReadIsRefused) {
  // One bad entry refuses the whole document. This matters most for a misspelt key, which would
  // otherwise go unnoticed and leave a rule with empty output. The last two inputs are cut-off
  // JSON and a list where an object is needed.
  for (std::string_view bad : {
           R"({"powershell": [{"stdout": "x"}]})",                   // no "contains"
           R"({"powershell": [{"contains": "a", "stdout": 1}]})",    // wrong type
           R"({"powershell": [{"contains": "a", "stdot": "x"}]})",   // misspelt key
           R"({"programs": [{"program": "p", "args": "a b"}]})",     // args not a list
           R"({"powershell": [], "extra": []})",                     // unknown section
           R"({"powershell": [{"contains": "a", "code": 1.5}]})",    // not an integer
           "{\"powershell\": [", "[]"}) {
    EXPECT_FALSE(parse_scripted_runs(bad).ok()) << bad;
  }
  // Both sections may be left out.
  EXPECT_TRUE(parse_scripted_runs("{}").ok());

  TempDir tmp;
  auto missing = install_scripted_runs((tmp.path() / "none.json").string());
  ASSERT_FALSE(missing.ok());
  // The message has to name the file, so that a wrong path can be found from it.
  EXPECT_NE(missing.error().find("none.json"), std::string::npos) << missing.error();
}

}  // namespace
}  // namespace velk::testing
