/*
 * Checks the two fake runners through the free functions run_allowlisted_program and
 * powershell_run, with a ScopedOverride putting the fake in place. The first two tests register
 * replies, install the fake, make their runs and then read back the record, where the index of a
 * call is the order of its run; adding or moving a run shifts those indexes. The last test looks
 * at script ids alone.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/process_runner/powershell_runner.h"
#include "shell/process_runner/program_runner.h"
#include "shell/process_runner/testing/fake_powershell_runner.h"
#include "shell/process_runner/testing/fake_program_runner.h"

namespace velk {
namespace {

using velk::ScopedOverride;
using velk::testing::CannedRun;
using velk::testing::FakePowerShellRunner;
using velk::testing::FakeProgramRunner;
using velk::testing::powershell_script_id;

TEST(FakeProgramRunner, AnswersPerProgramAndPerCommandAndRecordsCalls) {
  FakeProgramRunner fake;
  const std::string reg = system32_dir("reg.exe");
  // The general rule is registered before the exact one, so the exact answer below shows that
  // precedence does not rest on order.
  fake.on_program(reg, CannedRun::output("generic"));
  // A byte order mark and two UTF-16LE letters; the explicit length 6 is needed because the text
  // holds zero bytes.
  fake.on_command(reg, {"query", "HKLM\\X"}, CannedRun::output(std::string("\xFF\xFEo\0k\0", 6), "", 1));
  fake.on_program(system32_dir("ping.exe"), CannedRun::timeout());
  fake.on_program(system32_dir("sc.exe"), CannedRun::fail("failed to execute sc.exe: Access is denied. (os error 5)"));
  ScopedOverride<ProgramRunner> use(fake);

  auto generic = run_allowlisted_program(reg, {"add"}, 3);
  ASSERT_TRUE(generic.ok());
  EXPECT_EQ(generic->stdout_text, "generic");
  EXPECT_TRUE(generic->success);

  auto exact = run_allowlisted_program(reg, {"query", "HKLM\\X"}, 3);
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ(exact->stdout_text, "ok");  // decoded as the real runner decodes
  EXPECT_EQ(exact->code, 1);
  EXPECT_FALSE(exact->success);

  // A time-out is a successful Result with code -1, not an error, and the 9 in its note is the
  // limit passed in here.
  auto late = run_allowlisted_program(system32_dir("ping.exe"), {}, 9);
  ASSERT_TRUE(late.ok());
  EXPECT_EQ(late->code, -1);
  EXPECT_EQ(late->stderr_text, "(timed out after 9s \xE2\x80\x94 process stopped)");

  EXPECT_EQ(run_allowlisted_program(system32_dir("sc.exe"), {}, 3).error(),
            "failed to execute sc.exe: Access is denied. (os error 5)");
  // This path passes the allow-list but has neither a rule nor a fallback, so it fails as a
  // missing program.
  EXPECT_EQ(run_allowlisted_program(system32_dir("dism.exe"), {}, 3).error(),
            "failed to execute C:\\Windows\\System32\\dism.exe: No such file or directory (os error 2)");
  // The bare name is refused by the allow-list check, before the rules are looked at.
  EXPECT_EQ(run_allowlisted_program("reg.exe", {}, 3).error(), "refused to execute non-whitelisted binary: reg.exe");

  const auto calls = fake.calls();
  // The refused and the unmatched run count too, since the fake records a call before it decides
  // on the answer.
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[1].program, reg);
  EXPECT_EQ(calls[1].args, (std::vector<std::string>{"query", "HKLM\\X"}));
  EXPECT_EQ(calls[2].timeout_secs, 9u);
  EXPECT_EQ(calls[5].program, "reg.exe");
}

TEST(FakePowerShellRunner, AnswersPerScriptWithTheRealFailureTexts) {
  const std::string query = "Get-CimInstance Win32_OperatingSystem | Select Caption";
  FakePowerShellRunner fake;
  fake.on_script(query, CannedRun::output(R"({"Caption":"Windows 11 Pro"})"));
  fake.on_script_id(powershell_script_id("quiet"), CannedRun::output(""));
  fake.on_script_containing("Get-MpComputerStatus", CannedRun::output("", "The term is not recognized", 1));
  fake.on_script_containing("slow", CannedRun::timeout());
  fake.on_script_containing("garbled", CannedRun::output("<html>"));
  ScopedOverride<PowerShellRunner> use(fake);

  auto ok = powershell_run(query, {}, 10);
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->find("Caption")->as_string(), "Windows 11 Pro");

  // Exit code 0 does not make empty output a success.
  EXPECT_EQ(powershell_run("quiet", {}, 10).error(), "PowerShell returned empty stdout (code 0); stderr: (none)");
  EXPECT_EQ(powershell_run("Get-MpComputerStatus", {}, 10).error(),
            "PowerShell failed (code 1): The term is not recognized");
  EXPECT_EQ(powershell_run("slow", {}, 6).error(),
            "PowerShell failed (code -1): (timed out after 6s \xE2\x80\x94 process stopped)");
  // The middle of this message is the JSON parser's own wording, so only its two ends are
  // compared.
  const std::string garbled = powershell_run("garbled", {}, 10).error();
  EXPECT_TRUE(garbled.starts_with("PowerShell JSON parse failed: ")) << garbled;
  EXPECT_TRUE(garbled.ends_with("; stdout snippet: <html>")) << garbled;
  // The query has a canned answer, yet the name check comes first and the answer is not used.
  EXPECT_EQ(powershell_run(query, {{"bad-name", "x"}}, 10).error(), "invalid PowerShell parameter name: bad-name");
  EXPECT_EQ(powershell_run("unknown", {}, 10).error(),
            "failed to execute " + powershell_exe_path() + ": No such file or directory (os error 2)");

  const auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 7u);
  EXPECT_EQ(calls[0].script, query);
  EXPECT_EQ(calls[0].script_id, powershell_script_id(query));
  // Without arguments nothing stands between the prefix and the script.
  EXPECT_EQ(calls[0].full_script, std::string(kPowerShellPrefix) + query + std::string(kPowerShellSuffix));
  EXPECT_EQ(calls[3].timeout_secs, 6u);
  EXPECT_EQ(calls[5].args[0].name, "bad-name");
  EXPECT_TRUE(calls[5].full_script.empty());
}

TEST(FakePowerShellRunner, ScriptIdsAreStable) {
  EXPECT_EQ(powershell_script_id("Get-Date"), powershell_script_id(std::string("Get-") + "Date"));
  // One trailing space gives another id, because the text is hashed as it is, without trimming.
  EXPECT_NE(powershell_script_id("Get-Date"), powershell_script_id("Get-Date "));
  EXPECT_EQ(powershell_script_id("").size(), 16u);
  EXPECT_EQ(powershell_script_id(""), "e3b0c44298fc1c14");  // SHA-256 of nothing
}

}  // namespace
}  // namespace velk
