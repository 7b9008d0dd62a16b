/*
 * Pins down the schedule file's format, its location and the move from the earlier location. Saved
 * records are compared byte for byte and loaded back, while damaged input has to come back as a
 * default ScheduleFile rather than as an error. The path tests replace LOCALAPPDATA and the known
 * folders, and reset the once-per-process migration state around each test. The remaining tests
 * cover folders that are refused and what migrate_earlier_schedule does when the target exists or
 * the source is not a plain file.
 */
#include "scanning/scan_modes/schedule.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include <velk/platform/file_ops.h>

#include "fake_folders.h"
#include "velk/testing/files.h"
#include "velk/testing/scoped_env.h"
#include "velk/testing/temp_dir.h"

namespace velk::scan_modes {
namespace {

namespace fs = std::filesystem;
using velk::testing::read_file;
using velk::testing::ScopedEnv;
using velk::testing::TempDir;
using velk::testing::write_file;

// The exact text of a default record: two-space indent, null for the two absent values, and no
// newline after the last brace. Key order matters too, since the comparison is on the whole
// string.
constexpr std::string_view kDefaultText =
    "{\n"
    "  \"version\": 1,\n"
    "  \"nightlyEnabled\": false,\n"
    "  \"hour\": 2,\n"
    "  \"minute\": 0,\n"
    "  \"whenIdle\": false,\n"
    "  \"resourceWarningAcknowledged\": false,\n"
    "  \"lastRunYmd\": null,\n"
    "  \"checkpoint\": null\n"
    "}";

TEST(ScanSchedule, SavingTheDefaultRecordWritesTheseBytes) {
  TempDir tmp;
  // Neither parent folder exists yet, so the save has to create both.
  const fs::path file = tmp.path() / "VELK" / "scan-modes" / "scan-mode-schedule.json";
  ASSERT_TRUE(scan_schedule_save(file, ScheduleFile{}).ok());
  EXPECT_EQ(read_file(file), kDefaultText);
  // No temporary file may remain beside the schedule after a successful save.
  EXPECT_FALSE(fs::exists(tmp.path() / "VELK" / "scan-modes" / "scan-mode-schedule.json.tmp"));
  EXPECT_EQ(scan_schedule_load(file), ScheduleFile{});
}

TEST(ScanSchedule, CheckpointRoundTripsAndIsWrittenNested) {
  TempDir tmp;
  const fs::path file = tmp.path() / "s.json";
  ScheduleFile f;
  f.hour = 30;  // kept as read, not range-checked
  f.lastRunYmd = "2026-12-01";
  // The empty list of report lines is deliberate: it must be written as [] on one line, which the
  // text searched for below includes.
  f.checkpoint = Checkpoint{"extensive", 1000, 5, {}};
  ASSERT_TRUE(scan_schedule_save(file, f).ok());
  EXPECT_NE(read_file(file).find("\"checkpoint\": {\n    \"mode\": \"extensive\",\n    \"filesCompleted\": 1000,\n"
                                 "    \"bytesStreamed\": 5,\n    \"reportLines\": []\n  }\n}"),
            std::string::npos)
      << read_file(file);
  EXPECT_EQ(scan_schedule_load(file), f);
  // Saves over the existing file, this time with a list that has entries.
  f.checkpoint->reportLines = {"a", "b"};
  ASSERT_TRUE(scan_schedule_save(file, f).ok());
  EXPECT_EQ(scan_schedule_load(file), f);
}

TEST(ScanSchedule, DamagedOrIncompleteFilesLoadAsTheDefault) {
  TempDir tmp;
  const fs::path file = tmp.path() / "s.json";
  const std::string base =
      R"("version": 1, "nightlyEnabled": true, "hour": 3, "minute": 4, "whenIdle": true, "resourceWarningAcknowledged": true)";
  // Each text has one defect, and one is enough to lose the whole record: the valid values beside
  // it are not kept. Hour 256 is refused although hour 30 survives a round trip above, so the
  // limit is not the clock's; 256 is the first value that does not fit in eight bits.
  const std::vector<std::string> defaults = {
      "",
      "[]",
      "{" + base + R"(, "hour": 3})",                                   // a key twice
      R"({"version": 1, "nightlyEnabled": true, "hour": 24.5, "minute": 4, "whenIdle": true, "resourceWarningAcknowledged": true})",
      R"({"version": 1, "nightlyEnabled": true, "hour": 3, "minute": 4, "resourceWarningAcknowledged": true})",  // no whenIdle
      R"({"version": 1, "nightlyEnabled": true, "hour": 256, "minute": 4, "whenIdle": true, "resourceWarningAcknowledged": true})",
      "{" + base + R"(, "checkpoint": {"mode": "deep", "filesCompleted": 1, "bytesStreamed": 2}})",  // no reportLines
      "{" + base + "} x",
      "[1, true, 3, 4, true, true]",                                   // the two nullable values left off
      "{" + base + ", \"lastRunYmd\": \"\xff\"}",                      // not UTF-8
  };
  for (const auto& text : defaults) {
    write_file(file, text);
    EXPECT_EQ(scan_schedule_load(file), ScheduleFile{}) << text;
  }
  // A missing file gives the same result as a damaged one.
  EXPECT_EQ(scan_schedule_load(tmp.path() / "missing.json"), ScheduleFile{});

  // Differs from the default in five fields, so the two loads below cannot pass by falling back to
  // the default.
  ScheduleFile expected;
  expected.nightlyEnabled = expected.whenIdle = expected.resourceWarningAcknowledged = true;
  expected.hour = 3;
  expected.minute = 4;
  // An unknown key does no harm, unlike a repeated or missing one.
  write_file(file, "{" + base + R"(, "note": "ignored"})");
  EXPECT_EQ(scan_schedule_load(file), expected);
  // The array form gives the values by position, in the key order of kDefaultText: version 1,
  // nightly true, 3:04, idle true, acknowledged true, no last run, then the checkpoint, itself an
  // array of mode, files, bytes and lines.
  write_file(file, R"([1, true, 3, 4, true, true, null, ["deep", 7, 8, ["x"]]])");
  expected.checkpoint = Checkpoint{"deep", 7, 8, {"x"}};
  EXPECT_EQ(scan_schedule_load(file), expected);
}

// The migration remembers within the process that it has run. Resetting it both before and after
// each test keeps the result independent of test order and leaves nothing behind for other tests.
// The fake folders are declared before the override that refers to them, so they outlive it.
class ScanSchedulePathTest : public ::testing::Test {
 protected:
  ScanSchedulePathTest() { testing::reset_schedule_migration(); }
  ~ScanSchedulePathTest() override { testing::reset_schedule_migration(); }
  TempDir tmp_;
  platform::testing::FakeFolders folders_{tmp_.path() / "fake"};
  platform::ScopedOverride<platform::Folders> use_{folders_};
};

TEST_F(ScanSchedulePathTest, MovesTheEarlierFileOncePerProcess) {
  ScopedEnv local("LOCALAPPDATA", tmp_.path().string());
  const fs::path earlier = tmp_.path() / "OSTEL" / "scan-mode-schedule.json";
  write_file(earlier, "earlier");
  // A leftover temporary file at the earlier place is to be deleted, not moved.
  write_file(tmp_.path() / "OSTEL" / "scan-mode-schedule.json.tmp", "stale");
  // Asking for the path is what triggers the move; no separate call is made.
  const fs::path current = scan_schedule_path();
  EXPECT_EQ(current, tmp_.path() / "VELK" / "scan-modes" / "scan-mode-schedule.json");
  EXPECT_EQ(read_file(current), "earlier");
  EXPECT_FALSE(fs::exists(earlier));
  EXPECT_FALSE(fs::exists(tmp_.path() / "OSTEL" / "scan-mode-schedule.json.tmp"));

  // Restores the starting position, with a file at the earlier place and none at the current one.
  // A second move would therefore show, and only the remembered state prevents it.
  fs::remove(current);
  write_file(earlier, "second");
  EXPECT_EQ(scan_schedule_path(), current);
  EXPECT_TRUE(fs::exists(earlier));  // the move ran once already
  EXPECT_FALSE(fs::exists(current));
}

// Without LOCALAPPDATA the schedule stays in this user's own data folder,
// never in the shared temporary folder.
TEST_F(ScanSchedulePathTest, BlankLocalAppDataMeansThePerUserDataFolderAndNoMigration) {
  // A space and a tab: blank means any whitespace here, not just an empty value.
  ScopedEnv local("LOCALAPPDATA", " \t");
  EXPECT_FALSE(local_app_data_root().has_value());
  EXPECT_EQ(scan_schedule_path(), folders_.get(platform::KnownFolder::LocalAppData) / "VELK" / "scan-modes" /
                                      "scan-mode-schedule.json");
  ScopedEnv unset("LOCALAPPDATA", std::nullopt);
  EXPECT_FALSE(local_app_data_root().has_value());
  ScopedEnv padded("LOCALAPPDATA", " /x ");
  EXPECT_EQ(local_app_data_root(), std::optional<std::string>(" /x "));  // the untrimmed value
}

// A schedule folder that is not this user's own (a link, another user's, or
// open to others' writes) is neither read nor written: what someone planted
// there never becomes the schedule.
TEST(ScanSchedule, AFolderThatIsNotThisUsersOwnIsNeitherReadNorWritten) {
  // Differs from the default in two fields, so a load that did read the planted file would be
  // noticed.
  ScheduleFile planted;
  planted.nightlyEnabled = true;
  planted.resourceWarningAcknowledged = true;
  // Each case makes the schedule folder in a way that must be refused; elsewhere is an existing
  // folder that the link case points to.
  struct Case {
    const char* label;
    std::function<void(const fs::path& folder, const fs::path& elsewhere)> make;
  };
  std::vector<Case> cases = {
      {"link", [](const fs::path& folder, const fs::path& elsewhere) { fs::create_directory_symlink(elsewhere, folder); }},
      {"open to all", [](const fs::path& folder, const fs::path&) {
         fs::create_directory(folder);
         // Set in a second step because the mode of a newly created directory is cut down by the
         // process umask.
         fs::permissions(folder, fs::perms::all);
       }},
  };
  // Giving a folder to another user takes root's rights, so this case is added only when the tests
  // run as root.
  if (::geteuid() == 0) {
    cases.push_back({"another user's", [](const fs::path& folder, const fs::path&) {
                       fs::create_directory(folder);
                       ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
                     }});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A new directory for each case, so that the name scan-modes is free again.
    TempDir tmp;
    const fs::path folder = tmp.path() / "scan-modes";
    fs::create_directory(tmp.path() / "elsewhere");
    c.make(folder, tmp.path() / "elsewhere");
    const fs::path file = folder / "scan-mode-schedule.json";
    // In the link case this write goes through the link and lands in elsewhere.
    write_file(file, scan_schedule_text(planted));
    // The file is there and well formed, so the default can only come from refusing the folder.
    EXPECT_EQ(scan_schedule_load(file), ScheduleFile{});
    const Status saved = scan_schedule_save(file, ScheduleFile{});
    ASSERT_FALSE(saved.ok());
    // The reason is asked for again on the unchanged folder, which keeps the test free of the
    // platform's own wording.
    EXPECT_EQ(saved.error(), "scan-mode schedule folder refused: " + platform::private_folder_problem(folder));
    // The refused save must leave the planted text as it was, not truncated or replaced.
    EXPECT_EQ(read_file(file), scan_schedule_text(planted));
  }
}

TEST(ScanScheduleMigration, ExistingCurrentFileWinsAndFoldersStay) {
  TempDir tmp;
  const fs::path earlier = scan_schedule_file_in(tmp.path());
  const fs::path current = tmp.path() / "VELK" / "scan-modes" / "scan-mode-schedule.json";
  write_file(earlier, "old");
  write_file(current, "new");
  // With both files present the earlier one is deleted and the current one keeps its text; nothing
  // is merged.
  ASSERT_TRUE(migrate_earlier_schedule(earlier, current).ok());
  EXPECT_FALSE(fs::exists(earlier));
  EXPECT_EQ(read_file(current), "new");

  EXPECT_TRUE(migrate_earlier_schedule(earlier, current).ok());  // nothing left to do

  // A folder now stands where the earlier file was. It has to be reported and kept, not removed.
  fs::create_directories(earlier);
  auto r = migrate_earlier_schedule(earlier, current);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "earlier schedule is not a plain file; left in place");
  EXPECT_TRUE(fs::is_directory(earlier));
  fs::remove(earlier);
  // The link leads to a plain file, yet it is refused too: the check concerns the entry itself,
  // not what it points to.
  fs::create_symlink(current, earlier);
  EXPECT_FALSE(migrate_earlier_schedule(earlier, current).ok());
  EXPECT_TRUE(fs::is_symlink(earlier));
}

}  // namespace
}  // namespace velk::scan_modes
