/*
 * Exercises running allow-listed programs from the path check to the decoded result. The Windows
 * path, folder and command-line rules are string functions, so they are checked here on a POSIX
 * host, while the run tests start the real /bin/sh. A run passes the allow list first, then starts
 * the program, and then turns exit code, raw streams and time-out into one output value. A refusal
 * or a failed start is an error, whereas a non-zero exit or a time-out is still an ok result.
 * Tests that replace the folders or the environment do so through scoped objects.
 */
#include "shell/process_runner/program_runner.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "fake_folders.h"
#include "velk/platform/folders.h"
#include "velk/testing/files.h"
#include "velk/testing/process_probe.h"
#include "velk/testing/scoped_env.h"
#include "velk/testing/temp_dir.h"

namespace velk {
namespace {

namespace fs = std::filesystem;
using velk::platform::ScopedOverride;
using velk::platform::testing::FakeFolders;
using velk::testing::live_group_members;
using velk::testing::TempDir;
using velk::testing::write_file;

// The three escaped bytes are the UTF-8 form of the dash. The 5 has to agree with the seconds
// passed to make_program_output in the tests that use this note.
const std::string kNote5 = "(timed out after 5s \xE2\x80\x94 process stopped)";

TEST(WindowsAllowList, AdmitsOnlyTheSystemAndDefenderFolders) {
  struct Case {
    std::string program, root;
    bool admitted;
  };
  // Matching ignores ASCII letter case and takes "/" for "\". Two dots are refused even inside a
  // name, as in a..b.exe, and so is an embedded zero byte. System32evil shows that the folder must
  // match as a whole component, not as a text prefix. Short names such as WINDOW~1 are not
  // expanded to the long ones, so they do not match.
  const std::vector<Case> cases = {
      {"ping.exe", "C:\\Windows", false},
      {"C:\\Windows\\System32\\ping.exe", "C:\\Windows", true},
      {"c:/WINDOWS/system32/PING.EXE", "C:\\Windows", true},
      {"C:\\Windows\\SysWOW64\\reg.exe", "C:\\Windows", true},
      {"C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe", "C:\\Windows", true},
      {"C:\\Windows\\System32\\..\\notepad.exe", "C:\\Windows", false},
      {"C:\\Windows\\System32\\a..b.exe", "C:\\Windows", false},
      {std::string("C:\\Windows\\System32\\ping.exe") + '\0' + "x", "C:\\Windows", false},
      {"C:\\Windows\\System32", "C:\\Windows", false},
      {"C:\\Windows\\System32evil\\x.exe", "C:\\Windows", false},
      {"C:\\Windows\\notepad.exe", "C:\\Windows", false},
      {"\\\\?\\C:\\Windows\\System32\\ping.exe", "C:\\Windows", false},
      {"C:\\WINDOW~1\\System32\\ping.exe", "C:\\Windows", false},
      {"D:\\Windows\\System32\\ping.exe", "C:\\Windows", false},
      {"relative\\System32\\ping.exe", "C:\\Windows", false},
      // The full lower-case mapping: dotted capital I is not "i".
      {"C:\\W\xC4\xB0NDOWS\\System32\\ping.exe", "C:\\Windows", false},
      // Defender folders on drive C whatever the root; not on another drive.
      {"C:\\Program Files\\Windows Defender\\MpCmdRun.exe", "D:\\WinNT", true},
      {"c:\\programdata\\microsoft\\windows defender\\platform\\4.18\\MpCmdRun.exe", "D:\\WinNT", true},
      {"D:\\Program Files\\Windows Defender\\MpCmdRun.exe", "D:\\WinNT", false},
      {"C:\\PROGRA~1\\Windows Defender\\MpCmdRun.exe", "C:\\Windows", false},
      {"D:\\WinNT\\System32\\ping.exe", "D:\\WinNT", true},
      {"C:\\Windows\\System32\\ping.exe", "D:\\WinNT", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(windows_allowlist_admits(c.program, c.root), c.admitted) << c.program << " with root " << c.root;
  }
}

TEST(HostAllowList, FollowsLinksAndRefusesClimbing) {
  TempDir dir;
  fs::create_directories(dir / "bin");
  fs::create_directories(dir / "outside");
  write_file(dir / "bin" / "tool", "x");
  write_file(dir / "outside" / "evil", "x");
  // By its spelling this program lies inside bin; only resolving the link shows that it lies
  // outside.
  fs::create_symlink(dir / "outside" / "evil", dir / "bin" / "evil");
  fs::create_symlink(dir / "bin", dir / "binlink");
  // Programs are named below by the real bin path while the list holds the link, so they match
  // only if the listed folder is resolved too.
  const std::vector<fs::path> folders = {dir / "binlink"};  // a system folder reached through a link
  const std::string bin = (dir / "bin").string();

  EXPECT_TRUE(host_allowlist_admits(bin + "/tool", folders));
  EXPECT_TRUE(host_allowlist_admits(bin + "/missing", folders));  // the start reports it
  EXPECT_FALSE(host_allowlist_admits(bin + "/evil", folders));    // link out of the folder
  EXPECT_FALSE(host_allowlist_admits(bin + "/../outside/evil", folders));
  EXPECT_FALSE(host_allowlist_admits(bin, folders));
  // A bare name is refused rather than looked up in a search path.
  EXPECT_FALSE(host_allowlist_admits("tool", folders));
  EXPECT_FALSE(host_allowlist_admits((dir / "outside" / "evil").string(), folders));
}

TEST(ProgramRunner, RefusesBeforeStarting) {
  // /usr/bin/../bin/sh leads back into /usr/bin, so it is the ".." itself that is refused, not the
  // place it ends in.
  for (const std::string program : {"ping.exe", "sh", "/usr/bin/../bin/sh", "C:\\Windows\\System32\\..\\cmd.exe"}) {
    auto r = run_allowlisted_program(program, {}, 5);
    ASSERT_FALSE(r.ok()) << program;
    EXPECT_EQ(r.error(), "refused to execute non-whitelisted binary: " + program);
  }
  TempDir dir;
  // No such file is created. Getting the refusal instead of "No such file" shows that the allow
  // list is consulted before the start.
  const std::string outside = (dir / "tool").string();
  EXPECT_EQ(run_allowlisted_program(outside, {}, 5).error(), "refused to execute non-whitelisted binary: " + outside);
}

TEST(ProgramRunner, StartFailureText) {
  // /usr/bin is an admitted folder and a missing file passes the check, so the error comes from
  // the start and carries the system's text.
  EXPECT_EQ(run_allowlisted_program("/usr/bin/velk-no-such-program", {}, 5).error(),
            "failed to execute /usr/bin/velk-no-such-program: No such file or directory (os error 2)");
  // Admitted by the Windows rule, but there is no Windows here.
  EXPECT_EQ(run_allowlisted_program(system32_dir("reg.exe"), {"query"}, 5).error(),
            "failed to execute C:\\Windows\\System32\\reg.exe: No such file or directory (os error 2)");
}

TEST(ProgramRunner, RunsARealProgram) {
  // White space is trimmed at both ends of each stream, so "\n  hello\n\n" becomes "hello". Exit
  // code 1 leaves the result ok and only clears `success`.
  auto r = run_allowlisted_program("/bin/sh", {"-c", "printf '\\n  hello\\n\\n'; printf 'oops' >&2; exit 1"}, 10);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->stdout_text, "hello");
  EXPECT_EQ(r->stderr_text, "oops");
  EXPECT_EQ(r->code, 1);
  EXPECT_FALSE(r->success);

  // The shell writes four bytes, 68 00 69 00. The zero bytes give the encoding away, and the
  // decoded text is "hi".
  auto ok = run_allowlisted_program("/bin/sh", {"-c", "printf 'h\\000i\\000'"}, 10);  // UTF-16LE, no BOM
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->stdout_text, "hi");
  EXPECT_EQ(ok->code, 0);
  EXPECT_TRUE(ok->success);
}

TEST(ProgramRunner, TimeOutStopsEverythingAndNotesIt) {
  // `$$` prints the shell's process id, which is used below as the id of its process group. The
  // background sleep is a second child that would survive if only the shell were stopped.
  auto r = run_allowlisted_program("/bin/sh", {"-c", "echo $$; printf warning >&2; sleep 30 & sleep 30"}, 1);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->code, -1);
  EXPECT_FALSE(r->success);
  // The note goes on a line of its own because the program had already written to standard error.
  EXPECT_EQ(r->stderr_text, "warning\n(timed out after 1s \xE2\x80\x94 process stopped)");
  ASSERT_FALSE(r->stdout_text.empty()) << "the shell did not start within the time-out";
  // std::stol throws on empty text, hence the ASSERT before it.
  const pid_t group = static_cast<pid_t>(std::stol(r->stdout_text));
  EXPECT_EQ(live_group_members(group), 0);  // the background sleep is gone too
}

TEST(ProgramRunner, OutputAndTimeOutTextsFromRawStreams) {
  // With nothing on standard error the note stands alone, without a leading newline.
  EXPECT_EQ(make_program_output("", "", 0, true, 5).stderr_text, kNote5);
  // The program's text is trimmed before the note is joined with exactly one newline.
  EXPECT_EQ(make_program_output("", " warning \n", 0, true, 5).stderr_text, "warning\n" + kNote5);
  // The 32 bits are kept and read as signed: 3221225477 - 4294967296 = -1073741819.
  const auto signed_code = make_program_output("x", "", static_cast<std::int32_t>(0xC0000005u), false, 5);
  EXPECT_EQ(signed_code.code, -1073741819);
  EXPECT_FALSE(signed_code.success);
}

TEST(SystemFolders, ComeFromThePlatformNotTheEnvironment) {
  // If the folder were taken from this variable, the next two checks would yield and admit
  // C:\Evil\System32.
  velk::testing::ScopedEnv system_root("SystemRoot", "C:\\Evil");
  EXPECT_EQ(system32_dir("reg.exe"), "C:\\Windows\\System32\\reg.exe");
  EXPECT_EQ(run_allowlisted_program("C:\\Evil\\System32\\reg.exe", {}, 5).error(),
            "refused to execute non-whitelisted binary: C:\\Evil\\System32\\reg.exe");
  // A backslash is added only between parts where the left one does not already end in one, so
  // neither a drive root nor "System32\" gets a double separator.
  EXPECT_EQ(join_windows_path({"C:\\", "System32", "x.exe"}), "C:\\System32\\x.exe");
  EXPECT_EQ(join_windows_path({"C:\\Windows", "System32\\", "x.exe"}), "C:\\Windows\\System32\\x.exe");
}

TEST(SystemFolders, HostFoldersComeFromTheFoldersFacility) {
  TempDir dir;
  // `fake` is declared before `use` and so outlives the override that refers to it.
  FakeFolders fake(dir.path());
  fake.set_system_program_folders({dir / "bin"});
  ScopedOverride<platform::Folders> use(fake);
  // /bin/sh runs in the tests above, so this refusal can only come from the replaced folder list.
  EXPECT_EQ(run_allowlisted_program("/bin/sh", {}, 5).error(), "refused to execute non-whitelisted binary: /bin/sh");
}

TEST(CommandLine, FollowsTheMicrosoftRuntimeRules) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  const std::vector<Case> cases = {
      {{}, R"("C:\W\p.exe")"},
      {{"/query", "HKLM\\Soft"}, R"("C:\W\p.exe" /query HKLM\Soft)"},
      {{""}, R"("C:\W\p.exe" "")"},
      {{"a b", "t\tab"}, "\"C:\\W\\p.exe\" \"a b\" \"t\tab\""},
      {{"say \"hi\""}, R"("C:\W\p.exe" "say \"hi\"")"},
      {{"x\"y"}, R"("C:\W\p.exe" x\"y)"},
      {{"a\\\"b"}, R"("C:\W\p.exe" a\\\"b)"},
      {{"C:\\dir with space\\"}, R"("C:\W\p.exe" "C:\dir with space\\")"},
      {{"trail\\"}, R"("C:\W\p.exe" trail\)"},
  };
  for (const auto& c : cases) EXPECT_EQ(windows_command_line("C:\\W\\p.exe", c.args), c.line);
}

TEST(DecodeProgramOutput, SniffsEncodingsAndTrims) {
  // The length is given because the literal holds zero bytes; without it the string would end
  // after "h".
  const std::string utf16le_hi_e = std::string("h\0i\0 \0\xE9\0", 8);  // "hi é"
  struct Case {
    std::string bytes, text;
  };
  // A UTF-8 mark is removed before UTF-16 is looked for, which is why a row with both marks still
  // gives "ok". Undecodable input turns into U+FFFD, one for the lone surrogate 0xD800 and one for
  // each of the two invalid bytes. The surrogate literal is split in two because "\xFEa" would be
  // read as a single escape.
  const std::vector<Case> cases = {
      {"", ""},
      {"hi \xC3\xA9", "hi \xC3\xA9"},
      {utf16le_hi_e, "hi \xC3\xA9"},                                   // UTF-16LE without BOM
      {"\xFF\xFE" + utf16le_hi_e, "hi \xC3\xA9"},                      // with BOM
      {std::string("\xFE\xFF\0h\0i", 6), "hi"},                       // UTF-16BE with BOM
      {"\xEF\xBB\xBF\r\n  hello \r\n\r\n", "hello"},                  // UTF-8 BOM and blank lines
      {"\xEF\xBB\xBF\xFF\xFE" + std::string("o\0k\0", 4), "ok"},      // UTF-8 BOM, then UTF-16 BOM
      {std::string("\xFF\xFE" "a\0\0\xD8", 6), "a\xEF\xBF\xBD"},       // lone surrogate
      {"ok\xFF\xFE!", "ok\xEF\xBF\xBD\xEF\xBF\xBD!"},                  // invalid UTF-8
      {"\xC2\xA0 \xEF\xBB\xBF\xEF\xBB\xBFx ", "x"},                   // U+FEFF after white space
      {std::string("a\0", 2), std::string("a\0", 2)},                  // too short to sniff
      {"abcd", "abcd"},                                                // even, no zero bytes
  };
  // PrintToString shows the raw bytes in escaped form, so a failing row can be told apart from the
  // others.
  for (const auto& c : cases) EXPECT_EQ(decode_program_output(c.bytes), c.text) << ::testing::PrintToString(c.bytes);
}

}  // namespace
}  // namespace velk
