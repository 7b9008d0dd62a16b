// The disk page's rules: the storage query's rows and health texts, the
// breakdown by both routes, the platform's volumes, and the repairs'
// failure paths on a machine without the Windows tools.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "diagnostics/disk/disk.h"
#include "shell/process_runner/testing/fake_powershell_runner.h"
#include "shell/process_runner/testing/fake_program_runner.h"
#include "support/service.h"
#include "velk/base/json/parse.h"
#include "fake_system_info.h"
#include "velk/testing/scoped_env.h"
#include "velk/testing/temp_dir.h"

namespace velk::diagnostics {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The check here does not end the test, but it prints the text that failed to parse. The whole
// Result is returned because the functions under test take a Result, not a bare value.
Result<json::Value> js(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v;
}

// Binary mode keeps the size at exactly n bytes. The unnamed stream is closed at the end of its
// statement, so the file is complete on disk when this returns.
void write_bytes(const fs::path& p, std::size_t n) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << std::string(n, 'x');
}

// Feeds one answer with mixed letter case, wrong types, a repeated counter row and volumes without
// a letter, to fix how each of them is read.
TEST(DiskStorageQuery, WorstPhysicalHealthAndDiskTexts) {
  // The letter 67 is the character code of C, and Size arrives as text in the first volume. The
  // last two volumes have a null letter and no letter, so only two of the four become rows.
  const auto rows = volumes_from_storage_query(js(R"({"ok":true,
    "PhysicalDisks":[{"FriendlyName":"A","DeviceId":"0","MediaType":"SSD","HealthStatus":"WARNING","BusType":"NVMe"},
                     {"FriendlyName":"B","DeviceId":"1","HealthStatus":"Unhealthy"},
                     {"DeviceId":"2","HealthStatus":7}],
    "Reliability":[{"DeviceId":"0","Wear":1},{"DeviceId":"0","Wear":null,"PowerOnHours":12},"junk"],
    "Volumes":[{"DriveLetter":67,"FileSystem":"NTFS","Size":"100","SizeRemaining":200,"UniqueId":"\\\\?\\Volume{x}"},
               {"DriveLetter":"X","FileSystemLabel":"Data","FileSystem":"","HealthStatus":"Healthy","Size":1073741824,"SizeRemaining":536870912},
               {"DriveLetter":null},{"FileSystem":"FAT"}]})"));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].mountPoint, "C:\\");
  EXPECT_EQ(rows[0].name, "Local Disk (C:)");
  EXPECT_EQ(rows[0].format, "NTFS");
  EXPECT_EQ(rows[0].identifier, "\\\\?\\Volume{x}");
  EXPECT_EQ(rows[0].usedGb, 0);  // more remaining than size
  // The three disks read as warning, unhealthy and unknown, and the worst one wins. The status is
  // not tied to a particular volume: X: reports itself Healthy and still gets the same value
  // below.
  EXPECT_EQ(rows[0].smartStatus, "Unhealthy");
  // Disk 0 has two counter rows and the later one is used, hence Wear=null and 12 hours instead of
  // Wear=1; the "junk" row is ignored. A null counter prints as null while an absent one prints as
  // a dash, and a health value that is not text, here 7, becomes Unknown.
  EXPECT_EQ(rows[0].smartDetail,
            "Volume HealthStatus=\xE2\x80\x94. Physical disks: A (id=0, SSD/NVMe): Health=WARNING; Wear=null; "
            "Temp=\xE2\x80\x94; PowerOnHours=12 | B (id=1, ?/?): Health=Unhealthy; Reliability counters Unavailable "
            "(common on USB bridges / some Boot Camp Apple SSDs). | disk (id=2, ?/?): Health=Unknown; Reliability "
            "counters Unavailable (common on USB bridges / some Boot Camp Apple SSDs).");
  EXPECT_EQ(rows[1].name, "Data (X:)");
  // An empty file system name stays empty; a missing one becomes a dash, which the last check of
  // the next test covers.
  EXPECT_EQ(rows[1].format, "");
  // Without a UniqueId the drive letter serves as the identifier.
  EXPECT_EQ(rows[1].identifier, "X");
  // 1073741824 bytes are 2^30, so 1.0; taking away the 536870912 remaining leaves 2^29, so 0.5
  // used.
  EXPECT_EQ(rows[1].sizeGb, 1.0);
  EXPECT_EQ(rows[1].usedGb, 0.5);
  EXPECT_EQ(rows[1].smartStatus, rows[0].smartStatus);
  EXPECT_THAT(rows[1].smartDetail, StartsWith("Volume HealthStatus=Healthy. Physical disks: A (id=0"));
}

// A query that yields no usable volume still gives exactly one row, whose detail tells the reason,
// so the page has something to show.
TEST(DiskStorageQuery, PlaceholdersAndVolumeHealthWithoutDisks) {
  struct Case {
    Result<json::Value> answer;
    std::string identifier, detail;
  };
  // The cases run from a runner failure, through answers that are not ok, to an ok answer with
  // nothing to list. The text "true" does not count as ok, and an array has no __error to quote,
  // so it reads "unknown". In the last case the volume's own health is used because there are no
  // disks.
  const Case cases[] = {
      {velk::err(std::string("boom")), "unavailable", "Unavailable: storage query failed (boom)."},
      {js(R"({"ok":"true","__error":"denied"})"), "unavailable", "Unavailable: denied"},
      {js(R"([1])"), "unavailable", "Unavailable: unknown"},
      {js(R"({"ok":true,"Volumes":[{"DriveLetter":""}]})"), "none",
       "Unavailable: Get-Volume returned no drive-letter volumes."},
      {js(R"({"ok":true,"PhysicalDisks":[],"Volumes":[{"DriveLetter":"C","HealthStatus":"Healthy"}]})"), "C",
       "Volume HealthStatus=Healthy for C:. No PhysicalDisk objects returned."},
  };
  for (const Case& c : cases) {
    const auto rows = volumes_from_storage_query(c.answer);
    // The fatal form of the check matters: rows[0] is read next and must exist.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].identifier, c.identifier);
    EXPECT_EQ(rows[0].smartDetail, c.detail);
  }
  EXPECT_EQ(volumes_from_storage_query(js(R"({"ok":true,"Volumes":[{"DriveLetter":"D"}]})"))[0].format, "\xE2\x80\x94");
}

// Text counts as a number only when the whole of it is a finite number. A trailing space, "nan",
// "inf" and the overflowing "1e999" all give 0, while a leading plus is accepted.
TEST(DiskNumbers, JsonNumberRule) {
  const auto v = js(R"({"a":5,"b":-2,"c":1.5,"d":"2.25","e":"x","f":null,"g":true,"h":[1],
                        "i":"+4","j":"nan","k":"inf","l":"1e999","m":"2 ","n":""})");
  // The key "zz" is not in the object, so it covers the lookup that finds nothing.
  const std::pair<const char*, double> want[] = {{"a", 5}, {"b", -2}, {"c", 1.5}, {"d", 2.25}, {"e", 0},
                                                  {"f", 0}, {"g", 0},  {"h", 0},   {"zz", 0},  {"i", 4},
                                                  {"j", 0}, {"k", 0},  {"l", 0},   {"m", 0},   {"n", 0}};
  for (const auto& [key, value] : want) EXPECT_EQ(json_number_f64(v->find(key)), value) << key;
}

// The 5 MiB row is dropped. Downloads and Desktop have the same 21474836 bytes, one as a number
// and one as text, so they must stay in the script's order behind the larger Documents.
TEST(DiskBreakdown, ScriptRowsDropSmallAndKeepOrderOfEqualSizes) {
  const auto rows = breakdown_from_output(js(R"({"ok":true,"Entries":[
      {"Label":"User temp","Path":"T","Bytes":5242880},{"Label":"Downloads","Path":"D","Bytes":21474836},
      {"Label":"Desktop","Path":7,"Bytes":"21474836"},{"Label":"Documents","Path":"O","Bytes":1073741824}]})"));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].label, "Documents");
  EXPECT_EQ(rows[1].label, "Downloads");
  // Desktop's Path is the number 7, which is not text and is replaced by a question mark.
  EXPECT_EQ(rows[2].path, "?");
  // A failed run and an answer without Entries both give an empty list; the caller gets no error
  // from here.
  EXPECT_TRUE(breakdown_from_output(velk::err(std::string("x"))).empty());
  EXPECT_TRUE(breakdown_from_output(js(R"({"ok":true})")).empty());
}

// The same rules as for the script's rows, now with real files: a missing folder is skipped, a
// small one is dropped, and hidden files in subfolders count.
TEST(DiskBreakdown, InProcessCountsHiddenFilesUpToTheBudget) {
  velk::testing::TempDir home;
  // 20 MiB is 20971520 bytes, and divided by 2^30 that is the 0.01953125 expected below.
  write_bytes(home.path() / "Downloads" / "sub" / ".hidden", 20u << 20);
  write_bytes(home.path() / "Desktop" / "a", 5u << 20);
  // A link is not a file of the folder.
  fs::create_symlink(home.path() / "Downloads" / "sub" / ".hidden", home.path() / "Documents-link");
  const std::vector<BreakdownTarget> targets{{"User temp", home.path() / "missing"},
                                             {"Downloads", home.path() / "Downloads"},
                                             {"Desktop", home.path() / "Desktop"}};
  const auto rows = breakdown_in_process(targets);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (SpaceBreakdownEntry{"Downloads", (home.path() / "Downloads").string(), 0.01953125}));

  // Only the first 8,000 files are counted.
  velk::testing::TempDir many;
  // One file more than the budget, each of 4096 bytes, so that counting the last one would change
  // the sum.
  for (int i = 0; i < 8001; ++i) std::ofstream(many.path() / std::to_string(i)) << std::string(1 << 12, 'y');
  const auto counted = breakdown_in_process({{"Documents", many.path()}});
  ASSERT_EQ(counted.size(), 1u);
  // 8000 files give 32768000 bytes; all 8001 would give 32772096. The files have equal sizes, so
  // the result does not depend on the order in which the folder is read.
  EXPECT_EQ(counted[0].sizeGb, 8000.0 * 4096 / kBytesPerGb);
}

TEST(DiskOverviewHost, PlatformVolumesBecomeRowsWithReadOnlyNotes) {
  platform::testing::FakeSystemInfo fake;
  // The first holds a reserve of half a GiB: free for the count of used
  // space, not writable for this user.
  fake.set_volumes({{"/", "/dev/sda1", "ext4", "", false, 3ull << 30, 1ull << 30, 3ull << 29},
                    {"/media/cd", "/dev/sr0", "iso9660", "DVD", true, 1ull << 30, 0, 0}});
  // Declared after the fake, so the override ends before the fake it refers to is destroyed.
  ScopedOverride<platform::SystemInfo> use(fake);
  velk::testing::TempDir home;
  // HOME points to an empty folder and the Windows variables are unset, so no folder of the
  // machine running the test can add a breakdown row.
  velk::testing::ScopedEnv env("HOME", home.path().string());
  env.unset("USERPROFILE");
  env.unset("TEMP");
  env.unset("LOCALAPPDATA");
  const DiskOverview o = disk_overview_task();
  ASSERT_EQ(o.volumes.size(), 2u);
  // Used space is 3 GiB minus the 1.5 GiB free in total, so 1.5, while the free figure is the 1
  // GiB this user can write. With a reserve, used and free therefore do not add up to the size.
  EXPECT_EQ(o.volumes[0], (DiskVolume{"/dev/sda1", "/", "Local Disk (/)", "ext4", 3, 1.5, 1, false, "Unavailable",
                                      "Volume HealthStatus=Unavailable for /. No PhysicalDisk objects returned."}));
  EXPECT_EQ(o.volumes[1].name, "DVD (/media/cd)");
  EXPECT_EQ(o.ntfsReadOnly, std::vector<std::string>{"DVD (/media/cd) (/media/cd) \xE2\x80\x94 mounted read-only"});
  EXPECT_TRUE(o.spaceBreakdown.empty());
  EXPECT_THAT(o.scannedAt, EndsWith("+00:00"));
}

// With no volumes from the platform the inventory turns to the scripts. Only the breakdown script
// has a canned answer, so the storage query fails and shows that one failure does not stop the
// other part.
TEST(DiskOverviewScripts, NoPlatformVolumesRunsBothScripts) {
  platform::testing::FakeSystemInfo fake;
  ScopedOverride<platform::SystemInfo> use(fake);
  velk::testing::FakePowerShellRunner ps;
  ps.on_script(kSpaceBreakdownScript,
               velk::testing::CannedRun::output(R"({"ok":true,"Entries":[{"Label":"Downloads","Path":"D","Bytes":21474836480}]})"));
  ScopedOverride<PowerShellRunner> use_ps(ps);
  const DiskOverview o = disk_health_inventory();
  ASSERT_EQ(o.volumes.size(), 1u);
  EXPECT_THAT(o.volumes[0].smartDetail, StartsWith("Unavailable: storage query failed ("));
  ASSERT_EQ(o.spaceBreakdown.size(), 1u);
  EXPECT_EQ(o.spaceBreakdown[0].sizeGb, 20.0);
  // The calls are checked in order: the storage query comes first, then the breakdown, each with
  // its own timeout.
  ASSERT_EQ(ps.calls().size(), 2u);
  EXPECT_EQ(ps.calls()[0].timeout_secs, kStorageQueryTimeoutSecs);
  EXPECT_EQ(ps.calls()[1].timeout_secs, kBreakdownTimeoutSecs);
}

// The letter is the first character after trimming, made upper case; anything but a letter there
// gives no value.
TEST(DiskRepairs, DriveLetterRule) {
  EXPECT_EQ(drive_letter_from_mount_point(" d:\\"), 'D');
  // The bytes are the em space U+2003, so trimming must go beyond ASCII. The literal is split
  // because a following c would be read as another digit of the hex escape.
  EXPECT_EQ(drive_letter_from_mount_point("\xE2\x80\x83" "c"), 'C');
  for (std::string_view none : {"", "1:\\", "/", "  "}) EXPECT_FALSE(drive_letter_from_mount_point(none)) << none;
}

// No runner is replaced here, so these checks hold only where the Windows tools cannot be started.
TEST(DiskRepairs, FailurePathsOnAMachineWithoutTheTools) {
  // A mount point without a letter is refused before a tool is tried, so the command names no
  // drive.
  const ActionResult root = verify_volume_worker("/");
  EXPECT_EQ(root, (ActionResult{false, "Could not parse drive letter from mount point.", "mount_point=/",
                                "Repair-Volume -Scan"}));
  EXPECT_EQ(repair_volume_worker("1:\\").command, "Repair-Volume -SpotFix");

  const ActionResult verify = verify_volume_worker("c:\\");
  EXPECT_FALSE(verify.ok);
  EXPECT_EQ(verify.summary, "Volume scan failed to run.");
  EXPECT_EQ(verify.command, "Repair-Volume -DriveLetter C -Scan");

  // Each failing step adds its own paragraph and the next step still runs, so the detail holds all
  // three failures and then the closing note.
  const ActionResult repair = repair_volume_worker("C:\\");
  EXPECT_FALSE(repair.ok);
  EXPECT_EQ(repair.summary, "Volume repair sequence reported failure for C: \xE2\x80\x94 see detail.");
  EXPECT_THAT(repair.detail, StartsWith("SpotFix failed to run: "));
  EXPECT_THAT(repair.detail, HasSubstr("\n\nchkdsk C: /scan failed: "));
  EXPECT_THAT(repair.detail, HasSubstr("\n\nchkdsk C: /scan /forceofflinefix failed: "));
  EXPECT_THAT(repair.detail, EndsWith("complete any pending repair at next restart with the client if Windows prompts."));

  const ActionResult sfc = sfc_scannow_worker();
  EXPECT_EQ(sfc.summary, "sfc failed to start.");
  EXPECT_EQ(sfc.command, "sfc /scannow");
  EXPECT_FALSE(sfc.detail.empty());
  const ActionResult dism = dism_restore_health_worker();
  EXPECT_EQ(dism.summary, "DISM failed to start.");
  EXPECT_EQ(dism.command, "DISM /Online /Cleanup-Image /RestoreHealth");
}

// Both runners are faked, so this covers how the answers are judged and joined, not the tools
// themselves.
TEST(DiskRepairs, ToolsThatRanGiveTheirOutput) {
  velk::testing::FakePowerShellRunner ps;
  ps.on_script(kVolumeScanScript,
               velk::testing::CannedRun::output(R"({"ok":false,"__error":"Access denied","Detail":""})"));
  ps.on_script(kVolumeSpotFixScript, velk::testing::CannedRun::output(R"({"ok":true,"Detail":"fixed"})"));
  velk::testing::FakeProgramRunner programs;
  programs.on_program(system32_dir("chkdsk.exe"), velk::testing::CannedRun::output("clean", "", 3));
  programs.on_program(system32_dir("sfc.exe"), velk::testing::CannedRun::output("found errors", "", 0));
  // A timeout fails the action even though some output had already arrived.
  programs.on_program(system32_dir("dism.exe"), velk::testing::CannedRun::timeout("partial"));
  ScopedOverride<PowerShellRunner> use_ps(ps);
  ScopedOverride<ProgramRunner> use_programs(programs);

  const ActionResult verify = verify_volume_worker("C:\\");
  EXPECT_FALSE(verify.ok);
  EXPECT_EQ(verify.summary, "Volume scan reported issues or failed for C:.");
  // The script's Detail is empty, so its error text takes the first line, and the read-only chkdsk
  // output follows it.
  EXPECT_EQ(verify.detail, "Access denied\nchkdsk C: (read-only, no /f):\nclean");
  const ActionResult repair = repair_volume_worker("C:\\");
  // The repair follows the script's ok answer; the 3 canned for chkdsk does not turn it into a
  // failure.
  EXPECT_TRUE(repair.ok);
  EXPECT_THAT(repair.detail, StartsWith("fixed\n\nchkdsk C: /scan:\nclean\n\n\nchkdsk C: /scan /forceofflinefix:\nclean\n\n\nNOTE:"));
  // The canned text says "found errors" and the action is still ok, so the verdict does not come
  // from the wording.
  EXPECT_TRUE(sfc_scannow_worker().ok);
  const ActionResult dism = dism_restore_health_worker();
  EXPECT_FALSE(dism.ok);
  EXPECT_THAT(dism.detail, HasSubstr("timed out"));
}

// A task that gave no result becomes an ordinary failed action with empty detail and command. The
// expected text calls describe() itself, so only the prefix is fixed here.
TEST(DiskRepairs, AFailedTaskIsTheDiskWorkerFailure) {
  dispatch::TaskFailure f;
  f.id = 3;
  f.cancelled = true;
  const ActionResult r = disk_worker_outcome(Result<ActionResult, dispatch::TaskFailure>(Err<dispatch::TaskFailure>{f}));
  EXPECT_EQ(r, (ActionResult{false, "Disk worker failed: " + f.describe(), "", ""}));
}

}  // namespace
}  // namespace velk::diagnostics
