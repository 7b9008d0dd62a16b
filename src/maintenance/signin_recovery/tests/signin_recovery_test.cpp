// The sign-in and recovery readers from scripted answers, the probes over
// planted folders and the Settings openers over the program double.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "fake_folders.h"
#include "maintenance/signin_recovery/signin_recovery.h"
#include "shell/process_runner/testing/fake_powershell_runner.h"
#include "shell/process_runner/testing/fake_program_runner.h"
#include "velk/base/json/parse.h"
#include "velk/base/scoped_override.h"
#include "velk/testing/files.h"
#include "velk/testing/temp_dir.h"

namespace velk::maintenance {
namespace {

namespace fs = std::filesystem;
using velk::testing::CannedRun;

// Feeds the readers literal JSON through answer(), which yields the same Result type a real script
// run gives, while err() plays a runner that failed, so these cases start no process. Tests that
// would reach the machine install a double with ScopedOverride; the double is declared first so
// that it outlives the override. Expected texts are mostly compared whole, so their wording and
// their em dash bytes are part of what is fixed here.
Result<json::Value> answer(std::string_view text) { return velk::testing::script_answer_of(text); }

TEST(DiskEncryption, EveryAnswerShape) {
  struct Case {
    Result<json::Value> answer;
    bool known, enabled;
    const char* detail;
  };
  // The first three rows fix where the reason comes from: the runner's error, then the script's
  // __error, then a default text. An answer with Present false leaves the status unknown but keeps
  // the script's Detail. With a volume present the status is known, "On" and "1" both count as
  // enabled, and a missing Detail is replaced by a stock sentence.
  const Case cases[] = {
      {err("no shell"), false, false, "Unavailable: no shell"},
      {answer(R"({"ok":false,"__error":"Access denied"})"), false, false, "Unavailable: Access denied"},
      {answer(R"({"ok":false})"), false, false, "Unavailable: BitLocker query failed"},
      {answer(R"({"ok":true,"Present":false,"Detail":"No BitLocker OS volume returned (common without elevation or on some Boot Camp hosts)."})"),
       false, false, "No BitLocker OS volume returned (common without elevation or on some Boot Camp hosts)."},
      {answer(R"({"ok":true,"Present":true,"Protection":"On","Detail":"Mount=C:"})"), true, true, "Mount=C:"},
      {answer(R"({"ok":true,"Present":true,"Protection":"Off"})"), true, false, "BitLocker status read."},
      {answer(R"({"ok":true,"Present":true,"Protection":"Unknown"})"), true, false, "BitLocker status read."},
      {answer(R"({"ok":true,"Present":true,"Protection":"1"})"), true, true, "BitLocker status read."},
  };
  for (const Case& c : cases) {
    const DiskEncryptionStatus s = disk_encryption_from(c.answer);
    // The expected detail is printed on failure because it is what tells most table rows apart.
    EXPECT_EQ(s.statusKnown, c.known) << c.detail;
    EXPECT_EQ(s.enabled, c.enabled) << c.detail;
    EXPECT_EQ(s.detail, c.detail);
    EXPECT_FALSE(s.deferred);
  }
}

TEST(LocalAccounts, SkippedRowsFallbacksAndByteOrder) {
  const auto rows = local_accounts_from(answer(
      R"({"ok":true,"Rows":[{"Name":"bob","Real":"Bob B","Sid":"S-1-5-21-1","IsAdmin":true,"Home":"C:\\Users\\bob"},)"
      R"({"Name":"Alice","Real":null,"Sid":5,"IsAdmin":"yes","Home":""},{"Name":""},{"Real":"x"}]})"));
  // Four rows go in and two come out: the empty Name and the row with no Name at all are dropped.
  ASSERT_EQ(rows.size(), 2u);
  // Alice comes first because 'A' (0x41) sorts below 'b' (0x62), although bob was listed first.
  // Her null Real falls back to the name, the number 5 is no string and so becomes an em dash,
  // "yes" is no boolean and counts as false, and the empty Home becomes an em dash.
  EXPECT_EQ(rows[0], (LocalAccountRow{"Alice", "Alice", "\xE2\x80\x94", false, false, "\xE2\x80\x94"}));
  EXPECT_EQ(rows[1], (LocalAccountRow{"bob", "Bob B", "S-1-5-21-1", true, false, "C:\\Users\\bob"}));
  EXPECT_TRUE(local_accounts_from(err("no shell")).empty());
  // With ok false the Rows are ignored even though one is filled in.
  EXPECT_TRUE(local_accounts_from(answer(R"({"ok":false,"Rows":[{"Name":"x"}]})")).empty());
}

TEST(Backup, DestinationsAndWhetherOneIsActive) {
  EXPECT_EQ(backup_destinations_from(err("powershell.exe is not running")), "Unavailable: powershell.exe is not running");
  EXPECT_EQ(backup_destinations_from(answer(R"({"ok":false})")), "Unavailable: backup destination query failed");
  EXPECT_EQ(backup_destinations_from(answer(R"({"ok":true})")), "No backup destination detail.");
  struct Case {
    const char* text;
    bool active;
  };
  // Either a running service or a present folder is enough, as the first two rows show one without
  // the other. The "Unavailable" rows carry the same telling words, "running" and "folder
  // present", so a plain word search over the whole text would wrongly report them as active.
  const Case cases[] = {
      {"File History service (fhsvc): Running\nOneDrive folder: not present under USERPROFILE", true},
      {"File History service (fhsvc): Stopped\nOneDrive folder present: C:\\Users\\a\\OneDrive (sync backup)", true},
      {"File History service (fhsvc): Stopped\nOneDrive folder: not present under USERPROFILE", false},
      {"Unavailable: the service is not running", false},
      {"Unavailable: OneDrive folder present but unreadable", false},
      {"No backup destination detail.", false},
  };
  for (const Case& c : cases) EXPECT_EQ(backup_destination_active(c.text), c.active) << c.text;
}

TEST(RestorePoints, LinesAndRows) {
  // The empty string and the number 3 are skipped, which leaves one line out of three.
  EXPECT_EQ(restore_points_from(answer(R"({"ok":true,"Rows":["a · seq 1 · x","",3]})")),
            (std::vector<std::string>{"a · seq 1 · x"}));
  // No rows with ok true gives an empty list, which keeps "none exist" apart from the failure line
  // expected next.
  EXPECT_TRUE(restore_points_from(answer(R"({"ok":true,"Rows":[]})")).empty());
  EXPECT_EQ(restore_points_from(answer(R"({"ok":false,"__error":"disabled","Rows":[]})")),
            (std::vector<std::string>{"Unavailable: disabled"}));
  EXPECT_EQ(restore_points_from(err("no shell")), (std::vector<std::string>{"Unavailable: no shell"}));
  EXPECT_FALSE(restore_point_row("Unavailable: disabled"));
  // The bare word lacks the colon and space of the failure prefix, so it is taken as an ordinary
  // restore point name.
  EXPECT_EQ(restore_point_row("Unavailable"),
            (RestorePointRow{"Unavailable", "Get-ComputerRestorePoint", "System Restore point (not APFS)"}));
}

TEST(Probes, CredentialStoresAndRecycleBin) {
  velk::testing::TempDir dir;
  // Places the known folders under the temporary directory, so the probes see what this test
  // plants and not the real profile.
  platform::testing::FakeFolders folders(dir.path());
  ScopedOverride<platform::Folders> use(folders);
  auto stores = probe_credential_stores();
  // None of the credential folders exists yet, so the one placeholder row is returned.
  ASSERT_EQ(stores.size(), 1u);
  EXPECT_EQ(stores[0].kind, "unavailable");
  EXPECT_EQ(auth_keychain_check_answer(),
            (ActionResult{true, "Credential store presence check \xE2\x80\x94 1 path(s) noted (secrets not read).",
                          "\xE2\x80\x94", "auth_keychain_check (path presence only)"}));
  const fs::path protect = folders.get(platform::KnownFolder::AppData) / "Microsoft" / "Protect";
  fs::create_directories(protect);
  fs::create_directories(folders.get(platform::KnownFolder::LocalAppData) / "Microsoft" / "Credentials");
  stores = probe_credential_stores();
  ASSERT_EQ(stores.size(), 2u);
  // The local credentials row is first although its folder was created last: the order comes from
  // the probe, not from the disk.
  EXPECT_EQ(stores[0].kind, "credentials-local");
  EXPECT_EQ(stores[1], (CredentialStorePath{protect.string(), "dpapi-protect",
                                            "DPAPI Protect folder \xE2\x80\x94 indicates vault material may exist; "
                                            "contents not opened."}));

  const fs::path bin = dir.path() / "bin";
  // A bin folder that does not exist gives an empty list, not an error.
  EXPECT_TRUE(recycle_bin_items(bin.string()).empty());
  // The bin holds one folder per SID, and the items lie one level below that. This item is itself
  // a folder, so its hint is "folder".
  fs::create_directories(bin / "S-1-5-21-1" / "$RABC.d");
  ASSERT_TRUE(velk::testing::write_file(bin / "S-1-5-21-1" / "$I1", "x"));  // "$" and short: skipped
  ASSERT_TRUE(velk::testing::write_file(bin / "S-1-5-21-1" / "$RXYZ.txt", "12345"));
  // A link to a folder is expected as "0 bytes" and not "folder", which shows that the link is not
  // followed.
  fs::create_directory_symlink(bin / "S-1-5-21-1" / "$RABC.d", bin / "S-1-5-21-1" / "$Rlink");
  // Thirty files go past the limit of 20 for each folder. The S-1-5-21-2 folder is not made
  // beforehand, so this relies on write_file creating it.
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(velk::testing::write_file(bin / "S-1-5-21-2" / ("f" + std::to_string(i)), "y"));
  // A plain file directly in the bin is no SID folder and must not turn up among the items.
  ASSERT_TRUE(velk::testing::write_file(bin / "desktop.ini", "z"));
  // Collected in a map because the order in which a directory is listed is unspecified.
  std::map<std::string, std::string> hints;
  std::size_t second = 0;
  for (const TrashItem& t : recycle_bin_items(bin.string())) {
    if (t.path.find("S-1-5-21-2") != std::string::npos) ++second;
    else hints[t.name] = t.sizeHint;
  }
  // Comparing the whole map also proves that $I1 and desktop.ini were left out. The 3 items here
  // and the 20 below make 23, under the overall limit of 40, so that limit does not affect the
  // counts.
  EXPECT_EQ(hints, (std::map<std::string, std::string>{
                       {"$RABC.d", "folder"}, {"$RXYZ.txt", "5 bytes"}, {"$Rlink", "0 bytes"}}));
  EXPECT_EQ(second, 20u);  // at most 20 entries of each folder
}

TEST(SettingsPages, ExplorerFromSystem32) {
  velk::testing::FakeProgramRunner programs;
  const std::string explorer = system32_dir("explorer.exe");
  // Explorer exits with 1 here and the answer is still ok, so a started program counts as success
  // whatever its exit code.
  programs.on_command(explorer, {"ms-settings:otherusers"}, CannedRun::output("", "", 1));
  // The expected detail "out\nerr" shows both streams trimmed and joined by a line feed.
  programs.on_command(explorer, {"ms-settings:backup"}, CannedRun::output(" out ", "err", 5));
  ScopedOverride<ProgramRunner> use(programs);
  EXPECT_EQ(open_users_settings(), (ActionResult{true, "Opened Windows Settings \xE2\x86\x92 Other users (or Accounts).",
                                                 "", "explorer.exe ms-settings:otherusers"}));
  EXPECT_EQ(open_backup_settings(),
            (ActionResult{true, "Opened Windows Backup settings.", "out\nerr", "explorer.exe ms-settings:backup"}));
  // This runner has no canned commands, so explorer cannot start. Its override takes over from the
  // one above for the rest of the test.
  velk::testing::FakeProgramRunner missing;
  ScopedOverride<ProgramRunner> use_missing(missing);
  const ActionResult r = open_users_settings();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.summary, "Could not open Accounts settings.");
  // Checks the start of the detail and leaves the text after the prefix open.
  EXPECT_EQ(r.detail.rfind("failed to execute ", 0), 0u) << r.detail;
  EXPECT_EQ(open_backup_settings().summary, "Could not open Backup settings.");
}

TEST(Overviews, OnAMachineWithoutPowerShell) {
  velk::testing::TempDir dir;
  platform::testing::FakeFolders folders(dir.path());
  ScopedOverride<platform::Folders> use(folders);
  // No script is given an answer, so each PowerShell read below takes its failure path.
  velk::testing::FakePowerShellRunner ps;
  ScopedOverride<PowerShellRunner> use_ps(ps);
  const RecoveryOverview r = recovery_overview_read();
  // The destinations text is now a failure text, which must not count as an active backup.
  EXPECT_FALSE(r.tmEnabled);
  EXPECT_EQ(r.tmDestinations.rfind("Unavailable: ", 0), 0u);
  // The one entry is the failure line itself; it makes no restore point row, hence the empty
  // apfsSnapshots.
  ASSERT_EQ(r.localTmSnapshots.size(), 1u);
  EXPECT_TRUE(r.apfsSnapshots.empty());
  // The checklists are complete even when nothing could be read, since that is when a client needs
  // them.
  EXPECT_EQ(r.migrationChecklist.size(), 5u);
  const AuthOverview a = auth_overview_read();
  EXPECT_TRUE(a.accounts.empty());
  EXPECT_EQ(a.recoveryChecklist.size(), 6u);
  // The fake folders are empty, so this is the "unavailable" placeholder row.
  EXPECT_EQ(a.keychains.size(), 1u);
  const ActionResult tm = recovery_tm_status_answer();
  EXPECT_EQ(tm.detail.rfind("destinations:\nUnavailable: ", 0), 0u);
  // Both parts appear under their own headings with a blank line between them, so a failure in the
  // first does not hide the second.
  EXPECT_NE(tm.detail.find("\n\nrestore points:\nUnavailable: "), std::string::npos);
}

}  // namespace
}  // namespace velk::maintenance
