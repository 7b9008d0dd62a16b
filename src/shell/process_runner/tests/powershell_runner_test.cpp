/*
 * Pins down how a script is wrapped, quoted, encoded and started, how the output of PowerShell is
 * read, and how the Authenticode query uses all this. The tests work at two levels:
 * powershell_run_with gets a FakeProgramRunner, so the real envelope and start arguments are
 * exercised, while the Authenticode tests install a FakePowerShellRunner through ScopedOverride
 * and can answer the script directly. Expected texts are compared exactly wherever the parser's
 * own wording does not come in between. One test installs no fake and depends on the machine it
 * runs on.
 */
#include "shell/process_runner/powershell_runner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/process_runner/authenticode.h"
#include "shell/process_runner/testing/fake_powershell_runner.h"
#include "shell/process_runner/testing/fake_program_runner.h"
#include "velk/base/text.h"

namespace velk {
namespace {

using velk::ScopedOverride;
using velk::testing::CannedRun;
using velk::testing::FakePowerShellRunner;
using velk::testing::FakeProgramRunner;

const std::string kPowerShell = "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe";

// The lengths catch text added or lost in the middle, which the checks of both ends would miss.
// The second full script shows the arguments becoming assignments in the order given, each closed
// by a semicolon and a space, with the quote in it's doubled.
TEST(PowerShellEnvelope, ExactPrefixAndSuffix) {
  EXPECT_EQ(kPowerShellPrefix.size(), 207u);
  EXPECT_EQ(kPowerShellSuffix.size(), 164u);
  EXPECT_TRUE(kPowerShellPrefix.starts_with("$ProgressPreference = 'SilentlyContinue'; try { [Console]::"));
  EXPECT_TRUE(kPowerShellPrefix.ends_with("$__velk = & { "));
  EXPECT_TRUE(kPowerShellSuffix.starts_with(" }; if ($null -eq $__velk) "));
  EXPECT_TRUE(kPowerShellSuffix.ends_with("$__velk | ConvertTo-Json -Compress -Depth 6"));

  EXPECT_EQ(*powershell_full_script("Get-Date", {}),
            std::string(kPowerShellPrefix) + "Get-Date" + std::string(kPowerShellSuffix));
  EXPECT_EQ(*powershell_full_script("$A + $b_2", {{"A", "x"}, {"b_2", "it's"}}),
            std::string(kPowerShellPrefix) + "$A = 'x'; $b_2 = 'it''s'; $A + $b_2" + std::string(kPowerShellSuffix));
}

// Names go into the script unquoted, so only the value is protected by quoting; a name such as
// ok;rm would end the statement early. The bad name comes second, behind a good one, so the check
// has to cover more than the first argument. The empty call record shows that the refusal comes
// before any start.
TEST(PowerShellEnvelope, ParameterNamesAreCheckedBeforeAnythingStarts) {
  FakeProgramRunner runner;
  for (const std::string name : {"a-b", "a b", "\xC3\xA9t\xC3\xA9", "x$", "ok;rm"}) {
    auto r = powershell_run_with(runner, "1", {{"Good", "v"}, {name, "v"}}, 5);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "invalid PowerShell parameter name: " + name);
  }
  EXPECT_TRUE(runner.calls().empty());
}

// PowerShell accepts the typographic single quotes U+2018 to U+201B as string delimiters, so an
// undoubled one inside a value would end the literal. Double quotes, dollar signs and backticks
// have no special meaning between single quotes and must come through unchanged.
TEST(PsSingleQuote, DoublesEveryQuoteCharacterPowerShellHonours) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "''"},
      {"plain", "'plain'"},
      {"O'Brien", "'O''Brien'"},
      {"\xE2\x80\x98x\xE2\x80\x99", "'\xE2\x80\x98\xE2\x80\x98x\xE2\x80\x99\xE2\x80\x99'"},  // U+2018, U+2019
      {"\xE2\x80\x9A\xE2\x80\x9B", "'\xE2\x80\x9A\xE2\x80\x9A\xE2\x80\x9B\xE2\x80\x9B'"},    // U+201A, U+201B
      {"\xE2\x80\x9C\xE2\x80\x94", "'\xE2\x80\x9C\xE2\x80\x94'"},  // double quote, dash: unchanged
      {"$env:X `n \"q\"", "'$env:X `n \"q\"'"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(ps_single_quote(in), out) << in;
}

// The eight letters become 16 bytes and so 24 Base64 characters, padding included. The second
// script holds a character outside the basic plane, which needs a surrogate pair, and decoding
// must give back the same text.
TEST(PowerShellEncoding, Utf16LeBase64) {
  EXPECT_EQ(powershell_encoded_command("Get-Date"), "RwBlAHQALQBEAGEAdABlAA==");
  const std::string script = *powershell_full_script("'\xE2\x80\x99 \xF0\x9F\x98\x80'", {{"T", "C:\\x"}});
  const auto bytes = base64_decode(powershell_encoded_command(script));
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(utf16le_bytes_to_utf8_lossy(*bytes), script);
}

// The expected encoded argument is built with the same functions the runner uses, so this test
// checks the program, the order of the arguments and the time-out; the envelope and encoding tests
// check the content.
TEST(PowerShellRun, StartsPowerShellWithTheSixArguments) {
  FakeProgramRunner runner;
  runner.on_program(kPowerShell, CannedRun::output("{\"ok\":true}"));
  auto r = powershell_run_with(runner, "Get-Date", {{"Name", "v"}}, 7);
  ASSERT_TRUE(r.ok()) << r.error();
  const auto calls = runner.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].program, kPowerShell);
  EXPECT_EQ(calls[0].timeout_secs, 7u);
  const std::string encoded = powershell_encoded_command(*powershell_full_script("Get-Date", {{"Name", "v"}}));
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass",
                                                      "-EncodedCommand", encoded}));
}

TEST(PowerShellRun, InterpretsOutputAndFailures) {
  // Each é takes two bytes, so these 250 characters are 500 bytes and a cut by bytes would differ
  // from a cut by characters.
  std::string snippet_source;
  for (int i = 0; i < 250; ++i) snippet_source += "\xC3\xA9";  // 250 × é
  struct Case {
    CannedRun run;
    std::string error;  // empty: a value is expected
  };
  const std::vector<Case> cases = {
      {CannedRun::output("", "", 0), "PowerShell returned empty stdout (code 0); stderr: (none)"},
      {CannedRun::output(" \r\n", "noise", 0), "PowerShell returned empty stdout (code 0); stderr: noise"},
      {CannedRun::output("", "parse error at line 1", 1), "PowerShell failed (code 1): parse error at line 1"},
      {CannedRun::output("", "", -196608), "PowerShell failed (code -196608): (no stderr)"},
      {CannedRun::timeout(), "PowerShell failed (code -1): (timed out after 4s \xE2\x80\x94 process stopped)"},
      {CannedRun::output("not json", "", 0), "PowerShell JSON parse failed: "},
      {CannedRun::output("{\"a\":1} trailing", "", 0), "PowerShell JSON parse failed: "},
      {CannedRun::output(snippet_source, "", 0), "PowerShell JSON parse failed: "},
  };
  // Only the start is compared here, because the parser's wording follows it; for the JSON cases
  // the snippet at the end is checked as well.
  for (const auto& c : cases) {
    FakeProgramRunner runner;
    runner.otherwise(c.run);
    auto r = powershell_run_with(runner, "s", {}, 4);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
    if (c.error.starts_with("PowerShell JSON")) {
      const std::string text = decode_program_output(c.run.stdout_bytes);
      EXPECT_TRUE(r.error().ends_with("; stdout snippet: " + std::string(first_code_points(text, 200)))) << r.error();
    }
  }
  // The snippet is 200 characters, not bytes.
  FakeProgramRunner runner;
  runner.otherwise(CannedRun::output(snippet_source));
  const std::string error = powershell_run_with(runner, "s", {}, 4).error();
  // 200 characters of two bytes each make 400 bytes. The number is written out so that this check
  // does not lean on first_code_points, as the loop above does.
  EXPECT_TRUE(error.ends_with("; stdout snippet: " + snippet_source.substr(0, 400)));
}

// Usable output wins over the exit code: the run ends with code 1 and text on stderr, and still
// gives a value. The keys z, a, m are deliberately out of alphabetical order, so a parser that
// sorted them would fail here.
TEST(PowerShellRun, ParsesOutputBehindMarksAndBlankLinesKeepingKeyOrder) {
  FakeProgramRunner runner;
  runner.otherwise(CannedRun::output("\xEF\xBB\xBF\r\n\r\n{\"z\":1,\"a\":[true,null],\"m\":-2.5}\r\n", "warning", 1));
  auto r = powershell_run_with(runner, "s", {}, 4);
  ASSERT_TRUE(r.ok()) << r.error();
  const auto& members = r->as_object();
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].first, "z");
  EXPECT_EQ(members[1].first, "a");
  EXPECT_EQ(members[2].second.as_float(), -2.5);

  // A time-out that left output behind still yields the output.
  FakeProgramRunner late;
  late.otherwise(CannedRun::timeout("[1,2]"));
  auto partial = powershell_run_with(late, "s", {}, 4);
  ASSERT_TRUE(partial.ok());
  EXPECT_EQ(partial->as_array().size(), 2u);
}

// No override is installed, so the real runner is used and the test passes only on a machine
// without PowerShell at that path. The signature query turns the same start failure into an empty
// optional.
TEST(PowerShellRun, ThisMachineHasNoPowerShell) {
  EXPECT_EQ(powershell_exe_path(), kPowerShell);
  auto r = powershell_run("Get-Date", {}, 5);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "failed to execute " + kPowerShell + ": No such file or directory (os error 2)");
  EXPECT_FALSE(authenticode_signature("/bin/sh", 5).has_value());
}

TEST(Authenticode, ScriptReceivesThePathAsTarget) {
  FakePowerShellRunner fake;
  // Registered for the exact script text, so if authenticode_signature sent any other script it
  // would get the start failure and no value.
  fake.on_script(kAuthenticodeScript, CannedRun::output(R"({"ok":true,"Status":"NotSigned","Publisher":null})"));
  ScopedOverride<PowerShellRunner> use(fake);
  // The path holds a straight quote and a typographic one. Both are doubled in the envelope, while
  // the recorded argument keeps the path as given.
  const std::string path = "C:\\Users\\o'neil\\it\xE2\x80\x99s.exe";
  auto info = authenticode_signature(path, 8);
  ASSERT_TRUE(info.has_value());
  EXPECT_FALSE(info->is_signed);
  EXPECT_FALSE(info->publisher.has_value());
  EXPECT_FALSE(info->microsoft_signed);
  const auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].args.size(), 1u);
  EXPECT_EQ(calls[0].args[0].name, "Target");
  EXPECT_EQ(calls[0].args[0].value, path);
  EXPECT_EQ(calls[0].timeout_secs, 8u);
  // The line break after the assignment is the first character of the script itself.
  EXPECT_NE(calls[0].full_script.find("$Target = 'C:\\Users\\o''neil\\it\xE2\x80\x99\xE2\x80\x99s.exe'; \n$ErrorAction"),
            std::string::npos);
  EXPECT_TRUE(kAuthenticodeScript.starts_with("\n$ErrorActionPreference = 'Stop'\ntry {\n  $s = Get-"));
  EXPECT_TRUE(kAuthenticodeScript.ends_with("__error = $_.Exception.Message }\n}\n"));
}

// Each case gives the JSON answer and what must be read from it; with present false the remaining
// fields are not compared. Status and organisation are matched without regard to letter case, and
// the organisation must be the whole O value: a longer quoted value, a CN or an OU does not count.
// A status other than valid keeps the publisher but clears both flags. A publisher that is not
// text is dropped, whereas ok must be the boolean true or there is no answer at all.
TEST(Authenticode, ReadsTheAnswer) {
  const std::string ms = "CN=Microsoft Windows, O=Microsoft Corporation, L=Redmond, S=Washington, C=US";
  struct Case {
    std::string json;
    bool present, is_signed, microsoft;
    std::optional<std::string> publisher;
  };
  const std::vector<Case> cases = {
      {R"({"ok":true,"Status":"Valid","Publisher":")" + ms + "\"}", true, true, true, ms},
      {R"({"ok":true,"Status":"VALID","Publisher":"CN=Microsoft Corporation, O=microsoft corporation"})", true, true,
       true, "CN=Microsoft Corporation, O=microsoft corporation"},
      // A name that merely contains the word grants nothing.
      {R"({"ok":true,"Status":"Valid","Publisher":"CN=Not Microsoft Corporation, O=Evil Ltd"})", true, true, false,
       "CN=Not Microsoft Corporation, O=Evil Ltd"},
      {R"({"ok":true,"Status":"Valid","Publisher":"CN=x, O=\"Microsoft Corporation, Fake\""})", true, true, false,
       "CN=x, O=\"Microsoft Corporation, Fake\""},
      {R"({"ok":true,"Status":"Valid","Publisher":"CN=x, OU=Microsoft Corporation"})", true, true, false,
       "CN=x, OU=Microsoft Corporation"},
      // Without a valid signature the subject proves nothing.
      {R"({"ok":true,"Status":"HashMismatch","Publisher":")" + ms + "\"}", true, false, false, ms},
      {R"({"ok":true,"Status":"NotSigned","Publisher":null})", true, false, false, std::nullopt},
      {R"({"ok":true,"Publisher":7})", true, false, false, std::nullopt},
      {R"({"ok":false,"__error":"Cannot find path"})", false, false, false, std::nullopt},
      {R"({"ok":"true","Status":"Valid"})", false, false, false, std::nullopt},
      {R"([{"ok":true}])", false, false, false, std::nullopt},
  };
  for (const auto& c : cases) {
    // A new fake for each case, since the first registered marker wins and a shared one would keep
    // giving the first answer.
    FakePowerShellRunner fake;
    fake.on_script_containing("Get-AuthenticodeSignature", CannedRun::output(c.json));
    ScopedOverride<PowerShellRunner> use(fake);
    const auto info = authenticode_signature("C:\\a.exe", 8);
    // An assertion, not an expectation, because the lines below dereference info.
    ASSERT_EQ(info.has_value(), c.present) << c.json;
    if (!info) continue;
    EXPECT_EQ(info->is_signed, c.is_signed) << c.json;
    EXPECT_EQ(info->microsoft_signed, c.microsoft) << c.json;
    EXPECT_EQ(info->publisher, c.publisher) << c.json;
  }
}

// A time-out without output is an error from the runner, and the caller sees it only as a missing
// value.
TEST(Authenticode, FailuresGiveNothing) {
  FakePowerShellRunner fake;
  fake.otherwise(CannedRun::timeout());
  ScopedOverride<PowerShellRunner> use(fake);
  EXPECT_FALSE(authenticode_signature("C:\\a.exe", 8).has_value());
}

}  // namespace
}  // namespace velk
