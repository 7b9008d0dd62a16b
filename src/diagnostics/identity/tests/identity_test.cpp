// The identity record from the machine's reading and from the identity
// script's answers, and the reading rules the inventory's lines share.
#include <gtest/gtest.h>

#include "diagnostics/identity/identity.h"
#include "fake_machine_readings.h"
#include "fake_system_info.h"
#include "shell/process_runner/testing/fake_powershell_runner.h"
#include "shell/process_runner/testing/fake_program_runner.h"
#include "velk/base/json/parse.h"
#include "velk/testing/scoped_env.h"

namespace velk::diagnostics {
namespace {

using velk::testing::CannedRun;
// A std::string, because the identity's members are strings and a string_view does not convert to
// one implicitly.
const std::string kDash(kUnknown);

// A text that does not parse quietly becomes a null value, so a typo in a literal shows up later
// as missing members.
json::Value parsed(std::string_view text) {
  auto v = json::parse(text);
  return v ? std::move(*v) : json::Value();
}

// By default this machine has no native reading, which sends read_computer_identity to the script,
// and COMPUTERNAME is DESK-7 as the last source of a host name. The fakes stand above their
// overrides so that they are destroyed after them.
struct Machine {
  platform::testing::FakeMachineReadings readings;  // no native reading
  platform::testing::FakeSystemInfo info;
  velk::testing::FakePowerShellRunner shell;
  velk::testing::FakeProgramRunner programs;
  velk::testing::ScopedEnv env{"COMPUTERNAME", std::string("DESK-7")};
  ScopedOverride<platform::MachineReadings> r{readings};
  ScopedOverride<platform::SystemInfo> i{info};
  ScopedOverride<PowerShellRunner> s{shell};
  ScopedOverride<ProgramRunner> p{programs};
  Machine() {
    platform::SystemSnapshot snap;
    // Not a whole number of seconds: the expected 90 shows that the rest is cut, not rounded up.
    snap.uptime_ms = 90'999;
    info.set(snap);
  }
};

TEST(ComputerIdentity, ScriptAnswerIsTrimmedAndCombined) {
  Machine m;
  // Covers three kinds of blank: spaces in Model, empty Serial and Host, and a no-break space in
  // OsCaption.
  m.shell.on_script(kIdentityScript,
                    CannedRun::output(R"({"ok":true,"Manufacturer":" Dell Inc. ","Model":"  ","Serial":"",)"
                                      R"("Chip":"Intel Core i7","OsCaption":"\u00a0","OsVersion":"10.0.19045",)"
                                      R"("OsBuild":"19045","Host":""})"));
  const ComputerIdentity id = read_computer_identity();
  // With Model blank the maker stands alone, the version replaces the blank caption, and the empty
  // Host falls back to COMPUTERNAME.
  EXPECT_EQ(id, (ComputerIdentity{"Dell Inc.", "Intel Core i7", kDash, "10.0.19045", "19045", "DESK-7", 90}));
  ASSERT_EQ(m.shell.calls().size(), 1u);
  EXPECT_EQ(m.shell.calls()[0].timeout_secs, 30u);
  // An empty Host in a successful answer does not lead to hostname.exe; just a failed run does.
  EXPECT_TRUE(m.programs.calls().empty());
}

TEST(ComputerIdentity, RunnerFailureAsksHostnameExe) {
  Machine m;
  // A time-out gives an error instead of an answer, the one case in which hostname.exe is asked.
  m.shell.on_script(kIdentityScript, CannedRun::timeout());
  // The padding and line end are there to show that the program's output is trimmed too.
  m.programs.on_program(system32_dir("hostname.exe"), CannedRun::output("  WORK-PC \r\n"));
  const ComputerIdentity id = read_computer_identity();
  EXPECT_EQ(id, (ComputerIdentity{kDash, kDash, kDash, kDash, kDash, "WORK-PC", 90}));
  ASSERT_EQ(m.programs.calls().size(), 1u);
  EXPECT_EQ(m.programs.calls()[0].timeout_secs, 30u);

  // hostname.exe that prints nothing (or cannot start): COMPUTERNAME, else "—".
  velk::testing::FakeProgramRunner silent;
  // Takes the place of the runner set up by Machine for the rest of the test. Being declared
  // later, it is also removed first. The identity script still times out here.
  ScopedOverride<ProgramRunner> p{silent};
  EXPECT_EQ(read_computer_identity().hostName, "DESK-7");
  m.env.unset("COMPUTERNAME");
  EXPECT_EQ(read_computer_identity().hostName, kDash);
}

TEST(ComputerIdentity, ScriptThatSaysNotOkSkipsHostnameExe) {
  Machine m;
  m.shell.on_script(kIdentityScript, CannedRun::output(R"({"ok":false,"__error":"Access denied"})"));
  m.programs.on_program(system32_dir("hostname.exe"), CannedRun::output("WORK-PC"));
  // hostname.exe would have answered WORK-PC, so DESK-7 shows that it was not consulted.
  EXPECT_EQ(read_computer_identity(), (ComputerIdentity{kDash, kDash, kDash, kDash, kDash, "DESK-7", 90}));
  EXPECT_TRUE(m.programs.calls().empty());
}

TEST(ComputerIdentity, NativeReadingGoesThroughTheSameRules) {
  Machine m;
  // The reading's positional order differs from the record's: the serial, empty here, comes before
  // the chip.
  m.readings.identity_reading = platform::IdentityReading{"", " ThinkPad X1 ", "", "AMD Ryzen 7", "",
                                                          "12", "6.1.0-18-amd64", "lab-host"};
  const ComputerIdentity id = read_computer_identity();
  EXPECT_EQ(id, (ComputerIdentity{"ThinkPad X1", "AMD Ryzen 7", kDash, "12", "6.1.0-18-amd64", "lab-host", 90}));
  EXPECT_TRUE(m.shell.calls().empty());
  EXPECT_EQ(json::encode(id),
            "{\"model\":\"ThinkPad X1\",\"chip\":\"AMD Ryzen 7\",\"serial\":\"\xE2\x80\x94\",\"osVersion\":\"12\","
            "\"osBuild\":\"6.1.0-18-amd64\",\"hostName\":\"lab-host\",\"uptimeSecs\":90}");
}

TEST(RunCaptureStdout, RefusedOrUnstartableGivesEmptyText) {
  velk::testing::FakeProgramRunner programs;
  ScopedOverride<ProgramRunner> p{programs};
  EXPECT_EQ(run_capture_stdout("C:\\Tools\\evil.exe", {}), "");  // outside the allow-list
  // An allowed path this time, but the fake has no answer for it yet, so the run itself fails.
  EXPECT_EQ(run_capture_stdout(system32_dir("whoami.exe"), {}), "");  // cannot start
  programs.on_program(system32_dir("whoami.exe"), CannedRun::output("desk\\tech", "denied", 5));
  // Exit code 5 and the error text "denied" do not matter; standard output comes back as it was
  // printed.
  EXPECT_EQ(run_capture_stdout(system32_dir("whoami.exe"), {"/all"}), "desk\\tech");  // any exit code
}

TEST(ReadingRules, TextLinesTakeTheFirstKeyWithAValue) {
  const json::Value o = parsed(R"({"a":"","b":null,"c":[1],"d":false,"e":12,"f":-3,"g":1.5,"h":"x"})");
  // The search passes an empty string, a null, an array and an absent key, then stops at false,
  // which counts as a value.
  EXPECT_EQ(line_value(o, {"a", "b", "c", "missing", "d"}), "false");
  EXPECT_EQ(line_value(o, {"e"}), "12");
  EXPECT_EQ(line_value(o, {"f"}), "-3");
  EXPECT_EQ(line_value(o, {"g"}), "1.5");
  EXPECT_EQ(line_value(o, {"a", "h"}), "x");
  EXPECT_EQ(line_value(o, {"a", "b"}), std::nullopt);
  // A value that is not an object has no members, so lookups give nothing instead of failing.
  EXPECT_EQ(line_value(parsed("[1]"), {"a"}), std::nullopt);
  EXPECT_EQ(json_text_member(o, "h"), "x");
  EXPECT_EQ(json_text_member(o, "e"), std::nullopt);
  EXPECT_EQ(json_text_member(parsed(R"("h")"), "h"), std::nullopt);
}

TEST(ReadingRules, OnlyAnObjectWhoseOkIsTrueIsASuccess) {
  EXPECT_TRUE(script_answer_ok(parsed(R"({"ok":true})")));
  // Near misses: "ok" as false, as text, as a number or absent, and then values that are not
  // objects.
  for (const char* no : {R"({"ok":false})", R"({"ok":"true"})", R"({"ok":1})", R"({})", "[true]", "true"}) {
    EXPECT_FALSE(script_answer_ok(parsed(no))) << no;
  }
}

TEST(ReadingRules, NumbersAndByteSizes) {
  struct Case { const char* json; std::optional<std::uint64_t> n; };
  // Numbers are forced into range while texts must match exactly: the number -5 gives 0 but "-5"
  // nothing, and 1e30 gives the maximum but the text for 2^64 nothing.
  for (const Case& c : {Case{"3400", 3400}, Case{"-5", 0}, Case{"2.9", 2}, Case{"-2.5", 0}, Case{"1e30", UINT64_MAX},
                        Case{"\"3400\"", 3400}, Case{"\"+12\"", 12}, Case{"\"-5\"", std::nullopt},
                        Case{"\"abc\"", std::nullopt}, Case{"\"\"", std::nullopt}, Case{"\"+\"", std::nullopt},
                        Case{"\"18446744073709551616\"", std::nullopt}, Case{"\" 1\"", std::nullopt},
                        Case{"true", std::nullopt}, Case{"null", std::nullopt}}) {
    EXPECT_EQ(json_u64_member(parsed(std::string("{\"k\":") + c.json + "}"), "k"), c.n) << c.json;
  }
  EXPECT_EQ(format_byte_size(1023), "1023 bytes");
  // One byte below 2^20, so still in plain bytes.
  EXPECT_EQ(format_byte_size(1048575), "1048575 bytes");
  EXPECT_EQ(format_byte_size(536870912), "512 MB (536870912 bytes)");
  EXPECT_EQ(format_byte_size(17179869184ull), "16.0 GB (17179869184 bytes)");
  std::vector<InventoryLine> lines;
  add_bytes_line(lines, parsed(R"({"m":"17179869184","x":"no"})"), "m");
  // The member "m" is absent here, so no second line is expected below.
  add_bytes_line(lines, parsed(R"({"x":"no"})"), "x");
  EXPECT_EQ(lines, (std::vector<InventoryLine>{{"Total physical memory", "16.0 GB (17179869184 bytes)"}}));
}

}  // namespace
}  // namespace velk::diagnostics
