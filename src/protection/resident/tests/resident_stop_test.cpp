// The start-at-sign-in entry, its removal, and stopping the resident, over
// doubles of the process table, the sign-in start and the process identity.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_folders.h"
#include "fake_process_identity.h"
#include "fake_process_table.h"
#include "fake_signin_start.h"
#include "protection/resident/resident.h"
#include "protection/resident/resident_bootstrap.h"
#include "velk/base/text.h"
#include "velk/testing/files.h"
#include "velk/testing/scoped_env.h"
#include "velk/testing/temp_dir.h"

namespace velk {
namespace {

namespace fs = std::filesystem;
using platform::LaunchOutcome;
using platform::ProcessEntry;
using platform::ScopedOverride;
using platform::testing::FakeSigninStart;
using Op = FakeSigninStart::Op;

// The outcome of a tool that started and ended by itself. Tests hand it to the fakes as a scripted
// result, with output as the tool would print it, line ends included.
LaunchOutcome exited(int code, std::string out, std::string err) {
  LaunchOutcome o;
  o.exit_code = code;
  o.stdout_bytes = std::move(out);
  o.stderr_bytes = std::move(err);
  return o;
}

// The outcome of a tool that could not be started. Messages report it as "skipped" with this text,
// where a tool that ran is reported by its exit code.
LaunchOutcome not_started(std::string error) {
  LaunchOutcome o;
  o.start_error = std::move(error);
  return o;
}

// Builds a table entry whose name follows from its image, or is "?" when the image is unreadable.
// The name has to be taken before the image is moved away. A start of 0 leaves the start time
// unset, meaning unknown.
ProcessEntry process(std::uint32_t pid, std::optional<std::string> image, std::optional<std::vector<std::string>> args,
                     std::uint64_t start = 0) {
  ProcessEntry e;
  e.pid = pid;
  e.name = image ? fs::path(*image).filename().string() : "?";
  e.image_path = std::move(image);
  e.arguments = std::move(args);
  if (start != 0) e.start_time = start;
  return e;
}

// Puts the folders, process identity, process table and sign-in start behind fakes and fixes the
// environment, so installing, removing and stopping act on a temporary folder and on recorded
// calls instead of the real machine.
class ResidentAutostartTest : public ::testing::Test {
 protected:
  ResidentAutostartTest()
      : folders_(root_.path()),
        use_folders_(folders_),
        use_identity_(identity_),
        use_table_(table_),
        use_signin_(signin_) {
    // A set runtime variable makes the folder private, and residents are then no longer looked up
    // by name. It is cleared here so that tests begin with the shared folder whatever the caller's
    // environment holds.
    env_.unset("VELK_RESIDENT_RUNTIME");
    env_.set("HOME", (root_ / "home").string());
    env_.unset("USERPROFILE");
    env_.set("USERNAME", "alice");
    env_.unset("USERDOMAIN");
    identity_.executable = "/opt/velk/bin/ostel";
  }

  // Worked out anew on each call because the runtime folder follows the environment, which one
  // test changes halfway through.
  fs::path pid_file() const { return resident_runtime_dir() / "resident.pid"; }
  void write_pids(const std::string& text) { velk::testing::write_file(pid_file(), text); }
  std::string read_pids() const { return velk::testing::read_file(pid_file()); }

  velk::testing::ScopedEnv env_;
  velk::testing::TempDir root_;
  platform::testing::FakeFolders folders_;
  platform::testing::FakeProcessIdentity identity_;
  platform::testing::FakeProcessTable table_;
  FakeSigninStart signin_;
  // The overrides come after the fakes they refer to, so they are built later and released before
  // the fakes are destroyed.
  ScopedOverride<platform::Folders> use_folders_;
  ScopedOverride<platform::ProcessIdentity> use_identity_;
  ScopedOverride<platform::ProcessTable> use_table_;
  ScopedOverride<platform::SigninStart> use_signin_;
};

TEST_F(ResidentAutostartTest, InstallCreatesTheTaskFromAUtf16DocumentAndRemovesTheRunValue) {
  // The blanks around CORP must be trimmed: the account in the document below is CORP\alice.
  env_.set("USERDOMAIN", " CORP ");
  Result<std::string> r = install_resident_autostart("/opt/a&b/ostel");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "per-user sign-in task VELK-Antivirus");
  // The Run value is removed once the task exists, so an entry left by an earlier fallback does
  // not start the resident a second time at sign-in.
  EXPECT_EQ(signin_.calls(), (std::vector<std::string>{"create VELK-Antivirus /opt/a&b/ostel --resident",
                                                       "unset VELK-Antivirus"}));
  const std::string bytes = signin_.task_file_bytes();
  ASSERT_GE(bytes.size(), 2u);
  // The task file starts with the UTF-16 little-endian byte-order mark. It is cut off before
  // decoding, and the rest must equal the generated document exactly.
  EXPECT_EQ(bytes.substr(0, 2), "\xFF\xFE");
  const std::string text = utf16le_bytes_to_utf8_lossy(std::string_view(bytes).substr(2));
  EXPECT_EQ(text, resident_task_document("CORP\\alice", "/opt/a&b/ostel"));
  // The ampersand has to be escaped inside the XML, while the recorded call above carries the
  // plain path.
  EXPECT_NE(text.find("      <Command>/opt/a&amp;b/ostel</Command>\n"), std::string::npos);
  EXPECT_NE(text.find("      <Enabled>true</Enabled>\n      <UserId>CORP\\alice</UserId>\n"), std::string::npos);
  // The document is needed just for the create call and must not be left in the runtime folder.
  EXPECT_FALSE(fs::exists(resident_runtime_dir() / "velk-antivirus-task.xml"));
}

TEST_F(ResidentAutostartTest, TheTaskDocumentLeavesABlankUserLineWithoutAUser) {
  // A name of blanks counts as no user, and the account is then empty instead of a bare domain or
  // separator.
  env_.set("USERNAME", "  ");
  EXPECT_EQ(resident_task_account(), "");
  const std::string doc = resident_task_document("", "C:\\VELK\\\"x'<y>\".exe");
  // Without an account the UserId element is dropped but its indented line stays, so the document
  // keeps its line layout.
  EXPECT_NE(doc.find("      <Enabled>true</Enabled>\n      \n    </LogonTrigger>\n"), std::string::npos);
  // Quotes, apostrophes and angle brackets become XML entities; backslashes pass through
  // unchanged.
  EXPECT_NE(doc.find("<Command>C:\\VELK\\&quot;x&apos;&lt;y&gt;&quot;.exe</Command>"), std::string::npos);
  EXPECT_EQ(doc.rfind("<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n", 0), 0u);
}

TEST_F(ResidentAutostartTest, InstallFallsBackToTheRunValueAndReportsBothFailures) {
  // The scripted failure stays in force for later calls: the second install below reports the same
  // schtasks error without a new script.
  signin_.script(Op::CreateTask, exited(1, "", "ERROR: Access is denied.\n"));
  Result<std::string> r = install_resident_autostart("/opt/velk/bin/ostel");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "current-user startup entry VELK-Antivirus");
  // The path is quoted in the Run value so that a path with spaces would still be read as one
  // program name, with --resident as its argument.
  EXPECT_EQ(signin_.run_value("VELK-Antivirus"), "\"/opt/velk/bin/ostel\" --resident");

  signin_.script(Op::SetRun, not_started("The system cannot find the file specified. (os error 2)"));
  r = install_resident_autostart("/opt/velk/bin/ostel");
  ASSERT_FALSE(r);
  // The error lists both attempts in the order they were made, with the line end of the tool's
  // output trimmed. A tool that ran shows its exit code; one that did not start shows as skipped.
  EXPECT_EQ(r.error(),
            "Start at sign-in was not turned on. schtasks exit 1: ERROR: Access is denied. reg skipped: The system "
            "cannot find the file specified. (os error 2)");
}

TEST(ResidentRunClassification, RemovalRunsThatFindNothingLeaveNoNote) {
  struct Case {
    LaunchOutcome run;
    std::optional<std::string> note;
  };
  // Exit code 1 is dropped when the text, on either output stream, says that the entry cannot be
  // found or does not exist. The access-denied case is still noted although its text also contains
  // "not found", so a real refusal is not hidden. The output is trimmed: "  boom \n" is reported
  // as "boom".
  const Case cases[] = {
      {exited(0, "SUCCESS", ""), "deleted task VELK-Antivirus"},
      {exited(1, "", "ERROR: The system cannot find the file specified."), std::nullopt},
      {exited(1, "ERROR: The specified task name does not exist", ""), std::nullopt},
      {exited(1, "", "ERROR: Access is denied. Task not found"), "schtasks delete exit 1: ERROR: Access is denied. Task not found"},
      {exited(5, "", "  boom \n"), "schtasks delete exit 5: boom"},
      {not_started("refused"), "schtasks delete skipped: refused"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classify_removal_run("schtasks delete", c.run, "deleted task VELK-Antivirus"), c.note)
        << c.run.stderr_bytes;
  }
  // A timed-out run has no output to quote, so a fixed text takes its place after the exit code of
  // -1.
  LaunchOutcome timed = exited(-1, "", "");
  timed.timed_out = true;
  EXPECT_EQ(classify_install_run("reg", timed), "reg exit -1: (timed out after 30s \xE2\x80\x94 process stopped)");
}

TEST_F(ResidentAutostartTest, RemovalDeletesBothEntriesAndThePlantedCanaries) {
  // The first install creates the task. The second, with task creation refused, adds the Run value
  // and leaves that task in place, so removal has both entries to delete.
  ASSERT_TRUE(install_resident_autostart("/opt/velk/bin/ostel"));
  signin_.script(Op::CreateTask, exited(1, "", "denied"));
  ASSERT_TRUE(install_resident_autostart("/opt/velk/bin/ostel"));  // now also the Run value
  const fs::path home = root_ / "home";
  // A canary is recognised by its content as well as its name, so the planted files begin with the
  // shared marker text.
  const std::string bait = std::string(kCanaryContentStart) + "folder=Desktop\n";
  velk::testing::write_file(home / "Desktop" / "!000_velk_canary.docx", bait);
  velk::testing::write_file(home / "Pictures" / "!000_velk_canary.jpg", bait);
  // This file has a canary name but other content, and must be kept.
  velk::testing::write_file(home / "Documents" / "!000_velk_canary.pdf", "the user's own file");
  // This one has canary content under an ordinary name. It is also the target of the link below,
  // so it would be lost if removal followed links.
  velk::testing::write_file(home / "elsewhere.txt", bait);
  fs::create_directories(home / "Downloads");
  fs::create_symlink(home / "elsewhere.txt", home / "Downloads" / "!000_velk_canary.xlsx");

  Result<std::string> r = remove_resident_autostart();
  ASSERT_TRUE(r) << r.error();
  // The two removed files are those in Desktop and Pictures. The notes come in a fixed order:
  // canaries, task, startup entry.
  EXPECT_EQ(*r, "removed 2 canary files; deleted task VELK-Antivirus; deleted startup entry VELK-Antivirus");
  EXPECT_FALSE(fs::exists(home / "Desktop" / "!000_velk_canary.docx"));
  EXPECT_FALSE(fs::exists(home / "Pictures" / "!000_velk_canary.jpg"));
  EXPECT_TRUE(fs::exists(home / "Documents" / "!000_velk_canary.pdf"));
  EXPECT_TRUE(fs::exists(home / "elsewhere.txt"));
  EXPECT_TRUE(fs::is_symlink(home / "Downloads" / "!000_velk_canary.xlsx"));

  r = remove_resident_autostart();  // nothing left: both "not found", no note
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "");
}

TEST_F(ResidentAutostartTest, StopKillsOnlyResidentsOfThisProgramThroughTheHoldTakenFirst) {
  // Names are compared without regard to case or .exe, as 102 shows. The folder does not matter:
  // 105 lies elsewhere and still counts, with resident as a later argument. 103 runs a status
  // command and 104 is another program, so both are left alone.
  table_.put(process(101, "/opt/velk/bin/velk-daemon", std::vector<std::string>{"velk-daemon", "run"}));
  table_.put(process(102, "/opt/velk/bin/VELK-DAEMON.EXE", std::vector<std::string>{"velk-daemon"}));
  table_.put(process(103, "/opt/velk/bin/velk-daemon", std::vector<std::string>{"velk-daemon", "status"}));
  table_.put(process(104, "/usr/bin/vim", std::vector<std::string>{"vim", "--resident"}));  // a reused id
  table_.put(process(105, "/elsewhere/ostel", std::vector<std::string>{"ostel", "x", "resident"}));
  // Mixes the separators the parser accepts: commas, blanks and line ends. "+105" reads as 105 and
  // the 0 is dropped.
  write_pids("101, 102\n103 104\n+105\n0\n");
  EXPECT_TRUE(stop_resident_process());
  EXPECT_EQ(table_.terminated(), (std::vector<std::uint32_t>{101, 102, 105}));
  const std::vector<std::string> events = table_.events();
  // The process must be held before it is looked up. Were it looked up first, it could end and its
  // id pass to another program before the kill.
  for (std::uint32_t id : {101u, 102u, 105u}) {
    const auto hold = std::find(events.begin(), events.end(), "hold " + std::to_string(id));
    const auto look = std::find(events.begin(), events.end(), "look_up " + std::to_string(id));
    const auto kill = std::find(events.begin(), events.end(), "terminate " + std::to_string(id));
    // A missing event gives end(), which would still compare as later than the others, so presence
    // is checked before order.
    ASSERT_TRUE(hold != events.end() && look != events.end() && kill != events.end()) << id;
    EXPECT_TRUE(hold < look && look < kill) << id;
  }
  EXPECT_FALSE(fs::exists(pid_file()));  // the skipped processes are never written back
}

TEST_F(ResidentAutostartTest, StopNotesWhatItCouldNotStopAndWritesTheSurvivorsBack) {
  // 201: exited between the table check and the look-up (stopped, no note).
  table_.set_running(201, true);
  // 202: a resident whose image cannot be read.
  table_.put(process(202, std::nullopt, std::vector<std::string>{"ostel", "--resident"}));
  // 203: the kill fails and it stays.
  table_.put(process(203, "/opt/velk/bin/ostel", std::vector<std::string>{"ostel", "--resident"}));
  // The last argument says whether the process is still there after the attempt. That decides the
  // result: 203 stays and is reported, while 204 is gone and its failing exit code is ignored.
  table_.script_terminate(203, exited(1, "", "ERROR: Access is denied.\n"), true);
  // 204: the kill fails, but it is gone anyway.
  table_.put(process(204, "/opt/velk/bin/ostel", std::vector<std::string>{"ostel", "--resident"}));
  table_.script_terminate(204, exited(128, "", "ERROR: not found"), false);
  // 205: it cannot be held.
  table_.put(process(205, "/opt/velk/bin/ostel", std::vector<std::string>{"ostel", "--resident"}));
  table_.script_terminate(205, not_started("could not open process 205: denied"), true);
  write_pids("201 202 203 204 205 4242\n");
  Status st = stop_resident_process();
  ASSERT_FALSE(st);
  // The notes follow the order of the pid file. 202 gets the access-denied text because without
  // its image it cannot be confirmed as this program; 203 and 205 carry the outcome of their own
  // kill attempt.
  EXPECT_EQ(st.error(),
            "VELK resident still running (pid 202) and could not be stopped: access denied; sign out or restart to "
            "stop it; could not stop resident process 203: taskkill exit 1: ERROR: Access is denied.; could not stop "
            "resident process 205: could not open process 205: denied");
  // Survivors are written back one to a line so that a later stop can try them again; 201 and 204
  // have ended and drop out.
  EXPECT_EQ(read_pids(), "202\n203\n205\n");  // this process (4242) is not in the table: not a survivor
}

TEST_F(ResidentAutostartTest, AProcessWithoutArgumentsIsJudgedByItsStartTime) {
  write_pids("301 302 303\n");
  // A recorded process must have existed when the pid file was written, so the file's write time
  // is the dividing line. The file clock may count from another epoch and is converted to system
  // time before it is compared in seconds.
  const auto file_secs = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::file_clock::to_sys(fs::last_write_time(pid_file()))
                                 .time_since_epoch())
                             .count();
  const auto t = static_cast<std::uint64_t>(file_secs);
  table_.put(process(301, "/opt/velk/bin/ostel", std::nullopt, t - 10));     // started before: killed
  table_.put(process(302, "/opt/velk/bin/ostel", std::nullopt, t + 100));    // started after: skipped
  // An empty argument list is treated like an unreadable one. With no start time either, nothing
  // can settle the question, so the process is neither killed nor skipped silently.
  table_.put(process(303, "/opt/velk/bin/ostel", std::vector<std::string>{}));  // no start time: noted
  Status st = stop_resident_process();
  EXPECT_EQ(table_.terminated(), std::vector<std::uint32_t>{301});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().find("(pid 303)"), std::string::npos);
  // 302 started after the file was written, so its id must have been reused and it is not kept;
  // the undecided 303 is.
  EXPECT_EQ(read_pids(), "303\n");
}

TEST_F(ResidentAutostartTest, ResidentsAreFoundByNameUnlessTheRuntimeFolderIsPrivate) {
  // No pid file is written in this first half, so the residents can be found by their process
  // names alone. 402 has no resident argument and does not count.
  table_.put(process(401, "/usr/lib/velk/velk-daemon", std::vector<std::string>{"velk-daemon"}));
  table_.put(process(402, "/opt/velk/bin/ostel", std::vector<std::string>{"ostel"}));
  table_.put(process(4242, "/opt/velk/bin/ostel", std::vector<std::string>{"ostel", "--resident"}));  // itself
  EXPECT_EQ(find_resident_processes(), std::vector<std::uint32_t>{401});
  EXPECT_TRUE(resident_running());
  EXPECT_TRUE(stop_resident_process());
  EXPECT_EQ(table_.terminated(), std::vector<std::uint32_t>{401});
  EXPECT_FALSE(resident_running());

  table_.put(process(403, "/usr/lib/velk/velk-daemon", std::vector<std::string>{"velk-daemon", "run"}));
  // With a private runtime folder the search by name is off, so 403 goes unseen although it is in
  // the table.
  env_.set("VELK_RESIDENT_RUNTIME", (root_ / "private").string());
  EXPECT_TRUE(find_resident_processes().empty());
  EXPECT_FALSE(resident_running());
  // Once the private folder's own pid file names 403, it counts as running again: the pid file is
  // still honoured where the name search is not.
  write_pids("403\n");
  EXPECT_TRUE(resident_running());
}

TEST_F(ResidentAutostartTest, BootstrapInstallsAndStartsNoResidentWhileOneRuns) {
  env_.unset("VELK_RESIDENT_DISABLE");
  env_.set("VELK_RESIDENT_PREFS", (root_ / "prefs.json").string());
  // The preferences are all on, so none of them keeps the bootstrap from installing the sign-in
  // entry.
  ASSERT_TRUE(write_resident_prefs({.disclosure_accepted = true, .start_at_login = true,
                                    .background_auto_quarantine = true}));
  // With a resident already in the table the call still succeeds and still registers the sign-in
  // task, using this process's own executable path.
  table_.put(process(501, "/opt/velk/bin/ostel", std::vector<std::string>{"ostel", "--resident"}));
  ASSERT_TRUE(ensure_resident_started());
  EXPECT_EQ(signin_.task("VELK-Antivirus"), "/opt/velk/bin/ostel");

  // Both ways of registering now fail. The error must reach the caller even though a resident is
  // running.
  signin_.script(Op::CreateTask, exited(1, "", "no"));
  signin_.script(Op::SetRun, exited(1, "", "no either"));
  Status st = ensure_resident_started();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "Start at sign-in was not turned on. schtasks exit 1: no reg exit 1: no either");
}

}  // namespace
}  // namespace velk
