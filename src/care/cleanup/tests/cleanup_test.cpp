// The cleanup catalogue over a profile inside a test folder, the bounded
// walks, and the irreversible cleanups with scripted programs and a Windows
// folder of the platform double.
#include "care/cleanup/cleanup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fake_folders.h"
#include "fake_process_launcher.h"
#include "fault_injector.h"
#include "shell/process_runner/testing/fake_program_runner.h"
#include "velk/base/scoped_override.h"
#include "velk/base/strings.h"
#include "velk/platform/file_ops.h"
#include "velk/testing/files.h"
#include "velk/testing/link_swap.h"
#include "velk/testing/temp_dir.h"

namespace velk::care {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using velk::testing::read_file;
using velk::testing::write_file;

// The ASSERT inside ends only this helper when the write fails; the calling test is marked failed
// but runs on, so a later size mismatch may be just an echo of a file that was not written.
void sized_file(const fs::path& p, std::uint64_t size) { ASSERT_TRUE(velk::testing::write_sized_file(p, size)); }

// Puts the code under test on doubles: known folders inside a temporary folder, a process launcher
// that supplies the Windows folder, and a program runner that starts nothing real. Each double is
// installed by a ScopedOverride for the life of one test, so tests call the cleanup functions
// directly and pass no dependencies.
class Cleanup : public ::testing::Test {
 protected:
  // Resolves links in the temporary folder's own path, so that expected path texts are built from
  // the real location; canonical throws if the folder does not exist.
  fs::path root() const { return fs::canonical(dir_.path()); }
  fs::path local() const { return folders_.get(platform::KnownFolder::LocalAppData); }
  fs::path temp() const { return folders_.get(platform::KnownFolder::Temp); }
  // Makes the double's Windows folder a real folder of the test.
  fs::path native_windows() {
    // A test that needs files below the Windows folder calls this before the catalogue or the
    // purge. Without it the launcher keeps its default "C:\Windows", which is no native folder
    // here, and the purge answers "missing".
    const fs::path win = root() / "Windows";
    fs::create_directories(win);
    launcher_.set_windows_directory(win.string());
    return win;
  }
  static std::vector<std::string> ids(const CleanupScanResult& r) {
    std::vector<std::string> out;
    for (const auto& c : r.categories) out.push_back(c.id);
    return out;
  }

  // Members are built in this order and destroyed in reverse, and both matter: root() needs dir_
  // to exist before folders_ is built, and each double has to outlive the override that refers to
  // it.
  velk::testing::TempDir dir_;
  platform::testing::FakeFolders folders_{root()};
  ScopedOverride<platform::Folders> use_folders_{folders_};
  platform::testing::FakeProcessLauncher launcher_;
  ScopedOverride<platform::ProcessLauncher> use_launcher_{launcher_};
  velk::testing::FakeProgramRunner runner_;
  ScopedOverride<ProgramRunner> use_runner_{runner_};
};

// With nothing on disk the categories are empty, yet the three irreversible actions are still
// offered, in a fixed order that the indexes below rely on.
TEST_F(Cleanup, AnEmptyProfileListsNothingButTheThreeIrreversibleActions) {
  const CleanupScanResult r = cleanup_catalogue_windows();
  EXPECT_TRUE(r.categories.empty());
  EXPECT_EQ(r.totalBytes, 0u);
  EXPECT_EQ(r.note, kCleanupNote);
  EXPECT_THAT(r.scannedAt, ::testing::EndsWith("+00:00"));
  ASSERT_EQ(r.irreversible.size(), 3u);
  EXPECT_EQ(r.irreversible[0].id, "empty_recycle_bin");
  EXPECT_EQ(r.irreversible[1].id, "dism_component_cleanup");
  EXPECT_EQ(r.irreversible[2].id, "purge_wu_download");
  // "C:\Windows" names no folder here; the detail still shows it.
  EXPECT_EQ(r.irreversible[2].detail,
            "Deletes contents of C:\\Windows\\SoftwareDistribution\\Download (~0.0 MB estimated, capped walk). Locked "
            "files stay. Not moved to quarantine.");
  EXPECT_EQ(r.irreversible[2].sizeBytes, 0u);
  const std::string json = *serialize_cleanup_categories(r);
  // Compares the start of the text, which pins the key order as well as the values: categories,
  // totalBytes, then note.
  EXPECT_THAT(json, ::testing::StartsWith("{\"categories\":[],\"totalBytes\":0,\"note\":"));
  EXPECT_THAT(json, HasSubstr("{\"id\":\"empty_recycle_bin\",\"title\":\"Empty Recycle Bin\",\"detail\":"));
}

TEST_F(Cleanup, TempChildrenFromOneMebibyteUpAreListedLargestFirstWithoutTheProgramFolder) {
  // The threshold is inclusive: exactly 1 MiB is listed, and one byte less, in the next line, is
  // not.
  sized_file(temp() / "exact", kMiB);
  sized_file(temp() / "short", kMiB - 1);
  // At 9 MiB this would head the list if it were not left out by name. "OSTEL2" beside it is
  // listed, so the exclusion is no prefix match.
  sized_file(temp() / "Ostel" / "big", 9 * kMiB);
  sized_file(temp() / "OSTEL2" / "big", 2 * kMiB);
  sized_file(temp() / "tree" / "a" / "b", 3 * kMiB);
  sized_file(root() / "elsewhere" / "huge", 50 * kMiB);
  // The 50 MiB file can be reached only through these two links. The first must not appear as a
  // child of its own, and the second must not add to "tree", which stays at 3 MiB instead of 53.
  fs::create_directory_symlink(root() / "elsewhere", temp() / "linked");
  fs::create_directory_symlink(root() / "elsewhere", temp() / "tree" / "linked");

  const auto items = list_large_children(temp(), "user_temp", "Temp \xC2\xB7 ", 40);
  std::vector<std::pair<std::string, std::uint64_t>> got;
  for (const auto& i : items) got.emplace_back(i.label, i.sizeBytes);
  EXPECT_THAT(got, ElementsAre(std::pair<std::string, std::uint64_t>{"Temp \xC2\xB7 tree", 3 * kMiB},
                               std::pair<std::string, std::uint64_t>{"Temp \xC2\xB7 OSTEL2", 2 * kMiB},
                               std::pair<std::string, std::uint64_t>{"Temp \xC2\xB7 exact", kMiB}));
  EXPECT_EQ(items.back().path, (temp() / "exact").string());
  EXPECT_EQ(items.back().category, "user_temp");
  // The last argument caps the list: with 1, a single item remains of the three that qualify.
  EXPECT_EQ(list_large_children(temp(), "user_temp", "T ", 1).size(), 1u);
  EXPECT_TRUE(list_large_children(root() / "missing", "user_temp", "T ", 40).empty());
}

TEST_F(Cleanup, TreeSizesStopAtTheirFileBudgetAndNeverCountLinks) {
  // 9,000 files of 200 bytes are 1,800,000 bytes, more files than either budget below allows, so a
  // walk that ignored its budget would show in the sums.
  for (int i = 0; i < 9'000; ++i) sized_file(temp() / "many" / std::to_string(i), 200);
  sized_file(root() / "elsewhere" / "huge", 50 * kMiB);
  fs::create_symlink(root() / "elsewhere" / "huge", temp() / "many" / "link");

  std::uint64_t total = 0, count = 0;
  budgeted_tree_size(temp() / "many", total, count, 100);
  EXPECT_EQ(count, 100u);
  EXPECT_EQ(total, 100u * 200);
  // Cleared so that the zero checked next belongs to the second walk, which starts at a link and
  // must not count the file behind it.
  total = count = 0;
  budgeted_tree_size(temp() / "many" / "link", total, count, 100);
  EXPECT_EQ(count, 0u);
  // One child is measured with at most 8,000 files: a lower bound.
  const auto items = list_large_children(temp(), "user_temp", "Temp \xC2\xB7 ", 40);
  // The child still qualifies although its measure is cut short: 8,000 × 200 = 1,600,000 bytes,
  // above the 1,048,576 of one mebibyte.
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].sizeBytes, kLargeChildFiles * 200);
}

// Each category gets one input that counts and, for most, a neighbour that must not. The sizes are
// chosen so that the expected order shows the sort by size, with ties left in catalogue order.
TEST_F(Cleanup, TheCatalogueAppliesEachCategoryRule) {
  const fs::path win = native_windows();
  const fs::path roaming = folders_.get(platform::KnownFolder::AppData);
  const fs::path downloads = folders_.get(platform::KnownFolder::UserProfile) / "Downloads";
  sized_file(temp() / "t", 2 * kMiB);
  sized_file(win / "Temp" / "w", 2 * kMiB);  // equal to user_temp: catalogue order holds
  sized_file(local() / "npm-cache" / "x", 5 * kMiB);
  // Larger than the local cache but not counted: the category stays at 5 MiB and its first item is
  // the local folder.
  sized_file(roaming / "npm-cache" / "x", 6 * kMiB);
  // A cache that is itself a link measures 0.
  sized_file(root() / "elsewhere" / "huge", 50 * kMiB);
  fs::create_directories(local() / "Microsoft" / "Edge" / "User Data" / "Default");
  fs::create_directory_symlink(root() / "elsewhere", local() / "Microsoft" / "Edge" / "User Data" / "Default" / "Cache");
  sized_file(local() / "Google" / "Chrome" / "User Data" / "Default" / "Code Cache" / "c", kMiB);
  sized_file(local() / "Mozilla" / "Firefox" / "Profiles" / "p1" / "cache2" / "e", 3 * kMiB);
  // The mixed case shows that the name match ignores case; the 9 MiB "other.db" next to it would
  // change both order and total if it were taken.
  sized_file(local() / "Microsoft" / "Windows" / "Explorer" / "ThumbCache_1.db", kMiB);
  sized_file(local() / "Microsoft" / "Windows" / "Explorer" / "other.db", 9 * kMiB);
  // The first Delivery Optimization folder is too small: the second counts.
  sized_file(win / "SoftwareDistribution" / "DeliveryOptimization" / "Cache" / "a", kMiB - 1);
  sized_file(win / "ServiceProfiles" / "NetworkService" / "AppData" / "Local" / "Microsoft" / "Windows" /
                 "DeliveryOptimization" / "Cache" / "a",
             kMiB);
  // Only this one of the four downloads counts: the extension matches in upper case, while the
  // others are too small, a folder, or of another extension.
  sized_file(downloads / "movie.PART", kMiB);
  sized_file(downloads / "small.crdownload", kMiB - 1);
  sized_file(downloads / "dir.part" / "inner", 4 * kMiB);
  sized_file(downloads / "done.zip", 4 * kMiB);
  // Multiplied before dividing, giving 1.5 MiB. It shows up in the purge action's estimate only
  // and adds nothing to the categories or to totalBytes.
  sized_file(win / "SoftwareDistribution" / "Download" / "kb", 3 * kMiB / 2);

  const CleanupScanResult r = cleanup_catalogue_windows();
  // In MiB the sizes are 5, 4 (1 for Chrome and 3 for Firefox), 2, 2, 1, 1 and 1, so two ties have
  // to keep catalogue order.
  EXPECT_THAT(ids(r), ElementsAre("npm_cache", "browser_caches", "user_temp", "windows_temp", "thumbnail_cache",
                                  "delivery_optimization", "partial_downloads"));
  const auto category = [&](std::string_view id) {
    for (const auto& c : r.categories)
      if (c.id == id) return c;
    // An id that is not found gives an empty category, so the at(0) calls below throw and fail the
    // test instead of reading past the end.
    return CleanupCategory{};
  };
  EXPECT_EQ(category("npm_cache").items.at(0).path, (local() / "npm-cache").string());
  std::vector<std::string> labels;
  // The lambda returns a copy; binding the loop to its items member keeps that whole copy alive
  // until the loop ends.
  for (const auto& i : category("browser_caches").items) labels.push_back(i.label);
  // Chrome comes first with 1 MiB before Firefox with 3, so items inside this category are not
  // sorted by size.
  EXPECT_THAT(labels, ElementsAre("Chrome Code Cache", "Firefox cache2 \xC2\xB7 p1"));
  EXPECT_EQ(category("windows_temp").items.at(0).label, "WinTemp \xC2\xB7 w");
  EXPECT_EQ(category("thumbnail_cache").items.at(0).label, "ThumbCache_1.db");
  EXPECT_THAT(category("delivery_optimization").items.at(0).path, HasSubstr("ServiceProfiles"));
  ASSERT_EQ(category("partial_downloads").items.size(), 1u);
  EXPECT_EQ(category("partial_downloads").items[0].label, "movie.PART");
  EXPECT_EQ(r.totalBytes, 5 * kMiB + 4 * kMiB + 2 * kMiB + 2 * kMiB + kMiB + kMiB + kMiB);
  EXPECT_EQ(r.irreversible[2].sizeBytes, 3 * kMiB / 2);
  EXPECT_THAT(r.irreversible[2].detail, HasSubstr((win / "SoftwareDistribution" / "Download").string() + " (~1.5 MB"));
}

TEST_F(Cleanup, TheDownloadPurgeTakesTwoThousandEntriesARunAndDeletesLinksAsThemselves) {
  const fs::path download = native_windows() / "SoftwareDistribution" / "Download";
  // These 2,497 files plus "sub", "linked" and "filelink" make 2,500 direct entries. What lies
  // inside "sub" is not counted, because the purge lists one level and removes a folder as one
  // entry.
  for (int i = 0; i < 2'497; ++i) ASSERT_TRUE(write_file(download / ("f" + std::to_string(i)), "x"));
  ASSERT_TRUE(write_file(download / "sub" / "deeper" / "g", "x"));
  ASSERT_TRUE(write_file(root() / "target" / "inner" / "keep", "kept"));
  fs::create_directory_symlink(root() / "target", download / "linked");
  fs::create_directory_symlink(root() / "target", download / "sub" / "linked");
  fs::create_symlink(root() / "target" / "inner" / "keep", download / "filelink");  // 2,500 entries

  const ActionResult first = purge_wu_download();
  EXPECT_TRUE(first.ok);
  EXPECT_EQ(first.summary, "IRREVERSIBLE: purged 2000 entr(y/ies) from SoftwareDistribution\\Download (0 failed/locked).");
  EXPECT_EQ(first.command, "purge contents of " + download.string());
  // The detail holds one line per listed entry, so the line count equals the 2,000 taken in this
  // run; the second run finds the remaining 500.
  EXPECT_EQ(split(first.detail, '\n').size(), 2'000u);
  const ActionResult second = purge_wu_download();
  EXPECT_EQ(second.summary, "IRREVERSIBLE: purged 500 entr(y/ies) from SoftwareDistribution\\Download (0 failed/locked).");
  EXPECT_TRUE(fs::is_empty(download));
  // Three links led to this tree, one of them nested in a deleted folder; the file survives
  // because the links were removed and not followed.
  EXPECT_EQ(read_file(root() / "target" / "inner" / "keep"), "kept");
  for (const std::string& detail : {first.detail, second.detail}) {
    for (std::string_view line : split(detail, '\n')) EXPECT_THAT(std::string(line), ::testing::StartsWith("DELETED: "));
  }

  const ActionResult empty = purge_wu_download();
  // Success means that at least one entry was deleted, so purging an already empty folder answers
  // false although nothing failed.
  EXPECT_FALSE(empty.ok);
  EXPECT_EQ(empty.summary, "IRREVERSIBLE: purged 0 entr(y/ies) from SoftwareDistribution\\Download (0 failed/locked).");
}

TEST_F(Cleanup, APurgeFailureIsCountedAndAMissingOrNonNativeFolderDeletesNothing) {
  // The default "C:\Windows" is no folder here, whatever the working folder holds.
  ActionResult missing = purge_wu_download();
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.summary, "IRREVERSIBLE: SoftwareDistribution\\Download missing.");
  // Command and detail are filled in before the folder is checked, so even this early return names
  // the folder that was looked for.
  EXPECT_EQ(missing.detail, "C:\\Windows\\SoftwareDistribution\\Download");
  EXPECT_EQ(missing.command, "purge contents of C:\\Windows\\SoftwareDistribution\\Download");

  const fs::path download = native_windows() / "SoftwareDistribution" / "Download";
  // Here the Windows folder is real but has no download folder yet, so the same answer comes from
  // the check on the entry's kind and not from the path being non-native.
  EXPECT_EQ(purge_wu_download().summary, "IRREVERSIBLE: SoftwareDistribution\\Download missing.");
  ASSERT_TRUE(write_file(download / "locked", "x"));
  platform::testing::FaultInjector faults;
  // The first removal is that of "locked", the only entry, so the run ends with 0 deleted and 1
  // failed, and ok is false.
  faults.fail_nth(platform::FileOp::Remove, 1, std::make_error_code(std::errc::permission_denied));
  ScopedOverride<platform::FileOpFaults> use(faults);
  const ActionResult r = purge_wu_download();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.summary, "IRREVERSIBLE: purged 0 entr(y/ies) from SoftwareDistribution\\Download (1 failed/locked).");
  EXPECT_EQ(r.detail, "LOCKED/FAILED: " + (download / "locked").string() + " (" +
                          std::make_error_code(std::errc::permission_denied).message() + ")");
}

// Runs the purge against a folder being changed at the same time. A single run could miss the bad
// moment, so it is repeated for 40 rounds of 20 files each.
TEST_F(Cleanup, AFolderSwappedForALinkDuringThePurgeNeverHasItsTargetEmptied) {
  const fs::path download = native_windows() / "SoftwareDistribution" / "Download";
  fs::create_directories(download);
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(write_file(root() / "target" / ("keep" + std::to_string(i)), "kept"));
  for (int round = 0; round < 40; ++round) {
    {
      // Lives only in this block, so it is gone before the round's leftovers are removed by path.
      // The purge result is dropped because it depends on timing; only the target's files are
      // judged.
      velk::testing::LinkSwapRace race(download, root() / "target");
      for (int i = 0; i < 20; ++i) ASSERT_TRUE(race.put("f" + std::to_string(i), "x"));
      (void)purge_wu_download();
    }
    for (const auto& e : fs::directory_iterator(download)) fs::remove_all(e.path());
  }
  // One check after the last round is enough: the target files are written once, before the loop,
  // so a loss in any round would still be visible.
  for (int i = 0; i < 50; ++i) EXPECT_EQ(read_file(root() / "target" / ("keep" + std::to_string(i))), "kept");
}

TEST_F(Cleanup, TheSystemToolsAnswerTheirSummariesAndDetail) {
  // One row per outcome of a tool: exit code 0, another exit code, and a program that did not
  // start. In the last case the detail is the runner's error text instead of the output.
  struct Case {
    std::string_view action;
    velk::testing::CannedRun run;
    bool ok;
    std::string summary;
    std::string detail;
  };
  // These follow the launcher's default Windows folder, since this test does not call
  // native_windows(); the scripted answers are keyed by program path.
  const std::string dism = "C:\\Windows\\System32\\dism.exe";
  const std::string ps = "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe";
  const Case cases[] = {
      {kDismComponentCleanup, velk::testing::CannedRun::output("done", "", 0), true,
       "IRREVERSIBLE: DISM StartComponentCleanup finished.", "done"},
      {kDismComponentCleanup, velk::testing::CannedRun::output("", "Error: 740", 740), false,
       "IRREVERSIBLE: DISM StartComponentCleanup reported failure (elevation may be required).", "Error: 740"},
      {kDismComponentCleanup, velk::testing::CannedRun::fail("failed to execute x: gone"), false,
       "IRREVERSIBLE: DISM failed to start.", "failed to execute x: gone"},
      {kEmptyRecycleBin, velk::testing::CannedRun::output("OK", "warn", 0), true, "IRREVERSIBLE: Recycle Bin emptied.",
       "OK\nwarn"},
      {kEmptyRecycleBin, velk::testing::CannedRun::output("", "", 1), false,
       "IRREVERSIBLE: Recycle Bin empty did not fully succeed (see detail).", ""},
      {kEmptyRecycleBin, velk::testing::CannedRun::fail("failed to execute ps"), false,
       "IRREVERSIBLE: Recycle Bin empty failed.", "failed to execute ps"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.summary);
    // A new runner for each row, installed over the fixture's, keeps the call list to this row, so
    // the check for exactly one call holds.
    velk::testing::FakeProgramRunner runner;
    runner.on_program(c.action == kDismComponentCleanup ? dism : ps, c.run);
    ScopedOverride<ProgramRunner> use(runner);
    // Goes through the dispatcher, so the mapping from action id to cleanup is tested together
    // with the cleanup itself.
    const ActionResult r = run_irreversible_action(c.action);
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.summary, c.summary);
    // Output and error text are joined by a line feed and then trimmed: "OK" and "warn" keep the
    // break between them, an empty output leaves just "Error: 740", and two empty texts give "".
    EXPECT_EQ(r.detail, c.detail);
    ASSERT_EQ(runner.calls().size(), 1u);
    if (c.action == kDismComponentCleanup) {
      EXPECT_EQ(r.command, "DISM /Online /Cleanup-Image /StartComponentCleanup");
      EXPECT_THAT(runner.calls()[0].args, ElementsAre("/Online", "/Cleanup-Image", "/StartComponentCleanup"));
      EXPECT_EQ(runner.calls()[0].timeout_secs, 1'800u);
    } else {
      EXPECT_EQ(r.command, "Clear-RecycleBin -Force -ErrorAction SilentlyContinue");
      // Four arguments set up the shell, then come "-Command" and the script as one argument. The
      // command shown to the user holds only the cmdlet, without the exit code handling.
      EXPECT_EQ(runner.calls()[0].args.size(), 6u);
      EXPECT_EQ(runner.calls()[0].timeout_secs, 120u);
    }
  }
  // Ids are compared with case, so this spelling runs nothing and is echoed back in both summary
  // and command.
  const ActionResult unknown = run_irreversible_action("Empty_Recycle_Bin");
  EXPECT_EQ(unknown.summary, "Unknown irreversible cleanup action 'Empty_Recycle_Bin'.");
  EXPECT_EQ(unknown.command, "Empty_Recycle_Bin");
}

TEST(ReclaimItems, AreWrittenUnderTheKeyTheirRecordGives) {
  json::Writer w;
  w.begin_object();
  w.key("plan").value("x");
  // Writes its key and array into the object the caller has already opened, so it has to be called
  // between begin_object and end_object; the "plan" key before it shows that the comma is placed
  // correctly.
  serialize_reclaim_items("leftovers", {ReclaimItem{"/p", 5, "App", "left behind"}}, w);
  w.end_object();
  EXPECT_EQ(w.str(),
            "{\"plan\":\"x\",\"leftovers\":[{\"path\":\"/p\",\"sizeBytes\":5,\"attribution\":\"App\",\"why\":\"left "
            "behind\"}]}");
}

}  // namespace
}  // namespace velk::care
