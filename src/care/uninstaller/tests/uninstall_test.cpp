// The uninstall of one application: which ids take which branch, the Store
// package name that is checked and removed, the registry lookup and the
// vendor launch with the uninstaller's own exit code deciding the outcome.
#include "care/uninstaller/uninstall.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "shell/process_runner/testing/fake_powershell_runner.h"
#include "shell/process_runner/testing/fake_program_runner.h"
#include "velk/base/json/codec.h"
#include "velk/base/json/parse.h"
#include "velk/base/scoped_override.h"

namespace velk::care {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using velk::testing::CannedRun;

// Ends in a backslash, so a subkey name can be appended directly.
constexpr std::string_view kRoot = "HKLM:\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
const std::string kKey = std::string(kRoot) + "{1234}";

// Scripted PowerShell and program runners in place of this machine's.
struct Machine {
  // Each fake is declared before the override that refers to it, so it is built first and
  // destroyed last. A Machine made inside a test takes the place of the fixture's until its scope
  // ends, and one without scripted answers acts as a computer where neither runner can start
  // anything.
  velk::testing::FakePowerShellRunner ps;
  ScopedOverride<PowerShellRunner> use_ps{ps};
  velk::testing::FakeProgramRunner programs;
  ScopedOverride<ProgramRunner> use_programs{programs};

  // The lookup script is recognised by a registry value name in its text, so the tests need no
  // access to the script constant itself.
  void lookup_answers(std::string json) { ps.on_script_containing("QuietUninstallString", CannedRun::output(std::move(json))); }
  // The -Command script of the one program run.
  std::string launched_script() const {
    // A function that returns a value cannot use ASSERT_EQ, so the check records the failure and
    // the empty case is handled separately; back() on an empty list would be undefined.
    const auto calls = programs.calls();
    EXPECT_EQ(calls.size(), 1u);
    return calls.empty() ? std::string() : calls.back().args.back();
  }
};

class Uninstall : public ::testing::Test {
 protected:
  // The references below bind to parts of m_, so m_ has to be declared first.
  Machine m_;
  velk::testing::FakePowerShellRunner& ps_ = m_.ps;
  velk::testing::FakeProgramRunner& programs_ = m_.programs;
  void lookup_answers(std::string json) { m_.lookup_answers(std::move(json)); }
  std::string launched_script() const { return m_.launched_script(); }
};

// The provider form of a hive is rewritten to its drive form, HKLM: or HKCU:, while a bare
// HKEY_LOCAL_MACHINE is left as it is. Slashes become backslashes and the spelling of letters is
// kept, though the root is compared without regard to case.
TEST(NormalizeUninstallKey, AcceptsTheUninstallRootsInEveryWrittenForm) {
  const std::string sub = "{1234}";
  struct Case {
    // The key with ".." starts with an allowed root but leads out of it, so checking the start is
    // not enough. The length is counted without "reg:": the padded keys are 512 and 511 bytes
    // long, and only the shorter one is accepted.
    std::string id;
    std::optional<std::string> key;
  } cases[] = {
      {"reg:" + kKey, kKey},
      {"  " + kKey + "  ", kKey},
      {"Microsoft.PowerShell.Core\\Registry::HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + sub, kKey},
      {"Microsoft.PowerShell.Core\\Registry::HKEY_CURRENT_USER\\SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\x",
       "HKCU:\\SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\x"},
      {"hklm:/software/microsoft/windows/currentversion/uninstall/Foo",
       "hklm:\\software\\microsoft\\windows\\currentversion\\uninstall\\Foo"},
      {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Foo",
       "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Foo"},
      {"reg:HKLM:\\SOFTWARE\\Classes\\Foo", std::nullopt},
      {"reg:" + kKey + "..\\..\\Run", std::nullopt},
      {"reg:" + kKey + std::string(512 - kKey.size(), 'a'), std::nullopt},
      {"reg:" + kKey + std::string(511 - kKey.size(), 'a'), kKey + std::string(511 - kKey.size(), 'a')},
      {"reg:", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_uninstall_key(c.id), c.key) << c.id;
}

// The summary shows which branch refused. "APPX:" in capitals is not a Store prefix, and a bare
// key outside the Uninstall roots is no known id at all; with "reg:" in front, the same key gets
// the registry message.
TEST_F(Uninstall, IdsThatAreNeitherStoreNorUninstallKeysAreRefusedUntouched) {
  struct Case {
    std::string id;
    std::string summary;
  } cases[] = {
      {"APPX:Foo", "Refused \xE2\x80\x94 Windows uninstall id must be reg:\xE2\x80\xA6 or appx:\xE2\x80\xA6"},
      {"HKLM:\\SOFTWARE\\Classes\\Foo", "Refused \xE2\x80\x94 Windows uninstall id must be reg:\xE2\x80\xA6 or appx:\xE2\x80\xA6"},
      {"reg:HKLM:\\SOFTWARE\\Classes\\Foo", "Refused \xE2\x80\x94 registry key outside Uninstall hives."},
      {"reg:" + kKey + "..", "Refused \xE2\x80\x94 registry key outside Uninstall hives."},
  };
  for (const Case& c : cases) {
    // The detail repeats the id as it was given, with its prefix, unlike the Store refusals, which
    // drop it.
    EXPECT_EQ(uninstall_application(c.id), (ActionResult{false, c.summary, c.id, "software_uninstall_app"})) << c.id;
  }
  // A refusal comes before the first lookup, so neither runner may have been called.
  EXPECT_TRUE(ps_.calls().empty());
  EXPECT_TRUE(programs_.calls().empty());
}

// The name is placed between single quotes in a script, so a name such as "it's" would end the
// literal early. It has to be refused before a script is built.
TEST_F(Uninstall, StoreNamesAreCheckedAndTheCheckedNameIsTheOneRemoved) {
  for (std::string_view bad : {"appx:", "appx:bad name", "appx:it's", "AppX:appx:"}) {
    // Both spellings of the prefix are five characters long, so substr(5) removes exactly one. For
    // "AppX:appx:" the detail is "appx:", although nothing is left as a name once both are gone.
    EXPECT_EQ(uninstall_application(bad), (ActionResult{false, "Refused \xE2\x80\x94 invalid AppX package name.",
                                                        std::string(bad.substr(5)), "Remove-AppxPackage"}));
  }
  EXPECT_EQ(uninstall_application("appx:" + std::string(256, 'a')).summary,
            "Refused \xE2\x80\x94 invalid AppX package name.");
  EXPECT_TRUE(programs_.calls().empty());

  const std::string name = "Contoso.App_1.0.0.0_x64__abc123";
  // A doubled prefix leads to the same package name in the summary and in the script. If only the
  // check removed it, the name removed would differ from the name checked.
  for (std::string prefix : {"appx:", "AppX:", "appx:appx:"}) {
    Machine m;
    m.programs.otherwise(CannedRun::output("OK"));
    EXPECT_EQ(uninstall_application(prefix + name),
              (ActionResult{true, "Removed AppX package " + name + ".", "OK", "Remove-AppxPackage -Package " + name}));
    const auto calls = m.programs.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].program, powershell_exe_path());
    EXPECT_EQ(calls[0].timeout_secs, 300u);
    // With -ErrorAction Stop a failed removal ends the script, so 'OK' is printed only after a
    // removal that raised no error. The script is one argument, the last.
    EXPECT_EQ(calls[0].args, (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass",
                                                        "-Command",
                                                        "Remove-AppxPackage -Package '" + name + "' -ErrorAction Stop; 'OK'"}));
  }
}

// A run that ends with an error and a run that never starts get different summaries. The first
// takes its detail from the error output, the second from the runner.
TEST_F(Uninstall, AStoreRemovalThatFailsOrCannotStartSaysSo) {
  programs_.otherwise(CannedRun::output("", "Deployment failed", 1));
  EXPECT_EQ(uninstall_application("appx:Foo"),
            (ActionResult{false, "Remove-AppxPackage did not succeed.", "Deployment failed", "Remove-AppxPackage -Package Foo"}));
  Machine bare;
  const ActionResult absent = uninstall_application("appx:Foo");
  EXPECT_EQ(absent.summary, "Remove-AppxPackage failed to start.");
  EXPECT_THAT(absent.detail, HasSubstr("failed to execute"));
}

// The fixture's PowerShell has no answer yet, so the first lookup fails in the runner itself,
// before there is any JSON to read.
TEST_F(Uninstall, TheLookupIsOneEnvelopedRunWithTheKeyAndItsFailuresAreAnswered) {
  // powershell.exe absent: the runner's failure text.
  ActionResult absent = uninstall_application("reg:" + kKey);
  EXPECT_EQ(absent.summary, "Could not read uninstall strings from registry.");
  EXPECT_EQ(absent.command, "Get-ItemProperty " + kKey);
  const auto calls = ps_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args.size(), 1u);
  EXPECT_EQ(calls[0].args[0].name, "Key");
  EXPECT_EQ(calls[0].args[0].value, kKey);
  EXPECT_EQ(calls[0].timeout_secs, 30u);
  // The key reaches the script as a quoted assignment placed in front of it, not by being pasted
  // into the script's text.
  EXPECT_THAT(calls[0].full_script, HasSubstr("$Key = '" + kKey + "'; "));

  // Here the run succeeds and the script reports the error in its own object, which gives a
  // different summary from a failed run.
  lookup_answers(R"({"Quiet":null,"Normal":null,"Name":null,"Error":"Cannot find path"})");
  EXPECT_EQ(uninstall_application(kKey),
            (ActionResult{false, "Registry uninstall key unreadable.", "Cannot find path", "Get-ItemProperty " + kKey}));

  // A repeated key and a field of the wrong type are both treated as an unreadable answer. Neither
  // is taken as an entry without uninstall strings, which would hide the real cause.
  for (std::string bad : {R"({"Name":"A","Name":"B"})", R"({"Quiet":5})"}) {
    Machine m;
    m.lookup_answers(bad);
    const ActionResult r = uninstall_application(kKey);
    EXPECT_EQ(r.summary, "Could not read uninstall strings from registry.") << bad;
    EXPECT_THAT(r.detail, HasSubstr("PowerShell JSON parse failed: ")) << bad;
  }
  EXPECT_TRUE(programs_.calls().empty());
}

// The label depends on whether Name is present, not on whether it has text. An absent name is
// replaced by the key, while an empty one is used as it is, hence "for ." at the end of the second
// summary.
TEST_F(Uninstall, NoUninstallStringIsRefusedWithTheKeyAsLabelWhenNameIsAbsent) {
  // Empty script output becomes the wrapper's error object: all four fields empty.
  lookup_answers(R"({"ok":false,"__error":"empty PowerShell pipeline output"})");
  EXPECT_EQ(uninstall_application(kKey), (ActionResult{false, "No QuietUninstallString / UninstallString for " + kKey + ".",
                                                       kKey, "software_uninstall_app"}));
  EXPECT_TRUE(programs_.calls().empty());
  Machine m;
  // Blanks alone count as no uninstall string, so this entry is refused like one that has neither
  // value.
  m.lookup_answers(R"({"Quiet":"  ","Normal":"","Name":""})");
  EXPECT_EQ(uninstall_application(kKey).summary, "No QuietUninstallString / UninstallString for .");
  EXPECT_TRUE(m.programs.calls().empty());
}

// The blank quiet string must not win over the usable one. The summary keeps its "QuietUninstall
// preferred" wording even though the normal string was run.
TEST_F(Uninstall, ABlankQuietStringRunsTheUninstallStringQuotedIntoTheLaunchScript) {
  lookup_answers(R"({"Quiet":" ","Normal":"MsiExec.exe /X{GUID}","Name":"Foo Reader","Error":null})");
  programs_.otherwise(CannedRun::output("exit=0"));
  const ActionResult r = uninstall_application("reg:" + kKey);
  // The detail has three parts on separate lines: the key, the uninstall string that was chosen
  // and the output of the launch script.
  EXPECT_EQ(r, (ActionResult{true, "Vendor uninstall finished for Foo Reader (QuietUninstall preferred).",
                             "key=" + kKey + "\nstring=MsiExec.exe /X{GUID}\nexit=0",
                             "Start-Process (registry uninstall for Foo Reader)"}));
  const auto calls = programs_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].program, powershell_exe_path());
  EXPECT_EQ(calls[0].timeout_secs, 900u);
  ASSERT_EQ(calls[0].args.size(), 6u);
  EXPECT_EQ(calls[0].args[4], "-Command");
  const std::string& script = calls[0].args[5];
  // The uninstall string is data for the script, assigned to $line in single quotes, where
  // PowerShell expands nothing.
  EXPECT_TRUE(script.starts_with("\n$ErrorActionPreference = 'Stop'\n$line = 'MsiExec.exe /X{GUID}'\n")) << script;
  EXPECT_THAT(script, HasSubstr("Join-Path $env:SystemRoot 'System32\\msiexec.exe'"));
  EXPECT_THAT(script, HasSubstr("'exit=' + $proc.ExitCode"));
}

// The quote in "un'inst.exe" is doubled, which is how PowerShell writes one inside a single-quoted
// literal. The double quotes around the path need no such treatment and arrive unchanged.
TEST_F(Uninstall, TheQuietStringIsPreferredAndAQuoteInItCannotEndTheLiteral) {
  lookup_answers(R"({"Quiet":"\"C:\\Program Files\\Foo\\un'inst.exe\"","Normal":"C:\\other.exe","Name":"Foo"})");
  programs_.otherwise(CannedRun::output("exit=3010"));
  EXPECT_TRUE(uninstall_application(kKey).ok);
  EXPECT_THAT(launched_script(), HasSubstr("$line = '\"C:\\Program Files\\Foo\\un''inst.exe\"'\n"));
  EXPECT_THAT(launched_script(), Not(HasSubstr("other.exe")));
}

// Windows Installer uses 3010 for success with a restart needed and 1641 for success with a
// restart begun, so both count beside 0. The code is read from the printed "exit=" line, because
// PowerShell can end normally after the vendor's program has failed.
TEST_F(Uninstall, OnlyTheSuccessExitCodesOfTheVendorUninstallerCountAsSuccess) {
  // "exit=0x" fails because the whole value must be a number, and "done" because it has no exit
  // line. An earlier "exit=1603" does not spoil a later "exit=0". A printed "exit=0" is not enough
  // when PowerShell itself ends with 1, and a timeout is a failure as well.
  struct Case {
    CannedRun run;
    bool ok;
  } cases[] = {
      {CannedRun::output("exit=0"), true},
      {CannedRun::output("exit=3010"), true},
      {CannedRun::output("exit=1641"), true},
      {CannedRun::output("exit=1603"), false},
      {CannedRun::output("exit=-1"), false},
      {CannedRun::output("exit=0x"), false},
      {CannedRun::output("exit=1603\nexit=0"), true},
      {CannedRun::output("done"), false},
      {CannedRun::output("", "Could not parse uninstall string", 1), false},
      {CannedRun::output("exit=0", "", 1), false},
      {CannedRun::timeout(), false},
  };
  for (const Case& c : cases) {
    Machine m;
    m.lookup_answers(R"({"Normal":"C:\\Foo\\uninst.exe /S","Name":"Foo"})");
    m.programs.otherwise(c.run);
    const ActionResult r = uninstall_application(kKey);
    EXPECT_EQ(r.ok, c.ok) << c.run.stdout_bytes << "|" << c.run.stderr_bytes;
    EXPECT_EQ(r.summary, c.ok ? "Vendor uninstall finished for Foo (QuietUninstall preferred)."
                              : "Vendor uninstall reported failure for Foo.");
    // The key and the string are in the detail whatever the outcome, so a failed uninstall can
    // still be traced to the command that was run.
    EXPECT_THAT(r.detail, HasSubstr("key=" + kKey + "\nstring=C:\\Foo\\uninst.exe /S"));
  }
  lookup_answers(R"({"Normal":"C:\\Foo\\uninst.exe","Name":"Foo"})");
  programs_.otherwise(CannedRun::output("exit=1603"));
  EXPECT_THAT(uninstall_application(kKey).detail, HasSubstr("\nexit=1603"));
  // The lookup of this machine answers but its program runner does not, so the failure falls on
  // the launch alone and gets the "Could not start" summary, not the one for a reported failure.
  Machine no_program;
  no_program.lookup_answers(R"({"Normal":"C:\\Foo\\uninst.exe","Name":"Foo"})");
  const ActionResult absent = uninstall_application(kKey);
  EXPECT_EQ(absent.summary, "Could not start vendor uninstaller for Foo.");
  EXPECT_EQ(absent.command, "Start-Process (registry uninstall for Foo)");
}

// The null Quiet and the absent Normal both end up empty, so later code cannot tell them apart. An
// unknown key is skipped even when its value is an array.
TEST(UninstallLookupRecord, AbsentAndNullLeaveFieldsEmptyAndUnknownKeysAreIgnored) {
  auto v = json::parse(R"({"Quiet":null,"Name":"N","Other":[1]})");
  ASSERT_TRUE(v);
  auto r = json::decode<UninstallLookup>(*v);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (UninstallLookup{std::nullopt, std::nullopt, "N", std::nullopt}));
}

}  // namespace
}  // namespace velk::care
