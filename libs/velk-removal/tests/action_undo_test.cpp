/*
 * Saves, loads, forgets and migrates undo records on real files, then checks both the results and
 * what is left on disk. Records live one per file in undo.json.parts, beside an older single list,
 * undo.json. Loading and saving both deal with that older list first: a readable one is split into
 * record files and deleted, a damaged one is moved aside and reported on stderr. The tests plant
 * files by hand, call the store and look at the folder again. A fake clock and an injected rename
 * failure make the set-aside names and the failure path repeatable.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <velk/platform/file_ops.h>

#include "fake_clock.h"
#include "fault_injector.h"
#include "removal_fixtures.h"
#include "velk/base/scoped_override.h"
#include "velk/removal/action.h"
#include "velk/testing/files.h"

namespace velk::removal {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using velk::testing::read_file;
using velk::testing::write_file;

// The expected file name and JSON text below are spelled out for exactly these values, so a change
// here has to be carried over there. The line break in previousContent makes the writer escape it.
PersistenceRemoval edited_record() {
  PersistenceRemoval r;
  r.location = "/s/x.desktop";
  r.kind = "autostart";
  r.previousContent = "a\nb";
  r.removedAt = "2026-01-02T03:04:05.120+00:00";
  r.permissions.unixMode = 0644;
  return r;
}

// Two records built with different times differ in removedAt alone, which lets a test show that
// the time is part of a record's identity.
PersistenceRemoval renamed_record(std::string removed_at) {
  PersistenceRemoval r;
  r.location = "/s/a.1.velk-disabled";
  r.kind = "run-key";
  r.removedAt = std::move(removed_at);
  r.originalLocation = "/s/a";
  r.renamed = true;
  r.schtasksEnable = "Updater";
  return r;
}

class UndoStoreTest : public test::RemovalTest {
 protected:
  fs::path list() const { return dir_ / "store" / "undo.json"; }
  fs::path parts() const { return dir_ / "store" / "undo.json.parts"; }
  void SetUp() override {
    RemovalTest::SetUp();
    // Only the store folder is made here. The record folder is left out so that the first test can
    // see saving create it.
    fs::create_directories(dir_ / "store");
  }
};

TEST_F(UndoStoreTest, RecordFilesAreNamedByTheirIdentityAndWrittenInTheStoreForm) {
  EXPECT_EQ(undo_parts_folder(list()), parts());
  // A bare file name has no parent path, so the record folder is placed under "." instead of an
  // empty path.
  EXPECT_EQ(undo_parts_folder("undo.json"), fs::path(".") / "undo.json.parts");
  // A path ending in a slash has no file name, and undo.json stands in for it.
  EXPECT_EQ(undo_parts_folder(dir_ / "store/"), dir_ / "store" / "undo.json.parts");
  EXPECT_EQ(undo_record_file_name(edited_record()), "dde405fd0fd7c731.json");

  // Nothing there: empty, no notice; saving makes the record folder.
  EXPECT_TRUE(load_undo_records(list()).empty());
  EXPECT_FALSE(damaged_undo_list_notice(list()));
  ASSERT_TRUE(save_removal_records(list(), {edited_record()}));
  // The mode is written in decimal: octal 0644 is 6*64 + 4*8 + 4 = 420. Optional values that are
  // not set appear as null, and the text ends without a line break.
  EXPECT_EQ(read_file(parts() / "dde405fd0fd7c731.json"),
            "{\n"
            "  \"location\": \"/s/x.desktop\",\n"
            "  \"kind\": \"autostart\",\n"
            "  \"previousContent\": \"a\\nb\",\n"
            "  \"removedAt\": \"2026-01-02T03:04:05.120+00:00\",\n"
            "  \"originalLocation\": \"\",\n"
            "  \"renamed\": false,\n"
            "  \"permissions\": {\n"
            "    \"unixMode\": 420,\n"
            "    \"windowsSddl\": null\n"
            "  },\n"
            "  \"schtasksEnable\": null,\n"
            "  \"systemctlEnable\": null,\n"
            "  \"launchctlLoad\": null\n"
            "}");
  EXPECT_EQ(velk::testing::mode_of(parts() / "dde405fd0fd7c731.json"), 0600u);

  // The same identity shares one file: the later write wins.
  PersistenceRemoval changed = edited_record();
  // Neither the previous content nor the permissions take part in the identity, so both records
  // map to the same file name.
  changed.previousContent = "other";
  changed.permissions = SavedPermissions{};
  ASSERT_TRUE(save_removal_records(list(), {edited_record(), changed}));
  // Counting every entry also shows that no temporary file stays behind in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(parts()), fs::directory_iterator()), 1);
  EXPECT_EQ(load_undo_records(list()), std::vector{changed});

  ASSERT_TRUE(forget_undo_backup(list(), changed));
  EXPECT_TRUE(load_undo_records(list()).empty());
  EXPECT_TRUE(forget_undo_backup(list(), changed));  // already gone
  // Forgetting the last record removes its file but leaves the folder.
  EXPECT_TRUE(fs::is_directory(parts()));
}

TEST_F(UndoStoreTest, LegacyListsMigrateAndEmptyOnesAreDeleted) {
  // The blanks around the brackets check that an empty list is recognised by parsing, not by
  // comparing the text.
  ASSERT_TRUE(write_file(list(), " [] \n"));
  EXPECT_TRUE(load_undo_records(list()).empty());
  EXPECT_FALSE(fs::exists(list()));

  const PersistenceRemoval later = renamed_record("2026-02-01T00:00:00+00:00");
  const PersistenceRemoval earlier = renamed_record("2026-01-01T00:00:00+00:00");
  // The later record is put first on purpose: the load must return the earlier one first, whatever
  // order the list had.
  ASSERT_TRUE(write_file(list(), "[" + encode_undo_record(later) + "," + encode_undo_record(earlier) + "]"));
  EXPECT_EQ(load_undo_records(list()), (std::vector{earlier, later}));
  EXPECT_FALSE(fs::exists(list()));
  EXPECT_TRUE(fs::exists(parts() / undo_record_file_name(later)));
}

TEST_F(UndoStoreTest, AMigrationThatCannotWriteKeepsTheLegacyListAndSavingRefuses) {
  ASSERT_TRUE(write_file(list(), "[" + encode_undo_record(edited_record()) + "]"));
  platform::testing::FaultInjector faults;
  // No error code is given here, and the injected failure then surfaces as the "Input/output
  // error" text expected below.
  faults.fail_nth(platform::FileOp::Rename, 1);
  {
    // The override ends with this block, so the load further down runs without the fault.
    ScopedOverride<platform::FileOpFaults> use(faults);
    // Saving migrates the old list before it writes anything new. When that fails the whole save
    // is refused, and the old list remains the only copy of its record.
    auto saved = save_removal_records(list(), {renamed_record("2026-03-01T00:00:00+00:00")});
    ASSERT_FALSE(saved);
    EXPECT_THAT(saved.error(), HasSubstr("Input/output error")) << saved.error();
  }
  EXPECT_TRUE(fs::exists(list()));
  EXPECT_FALSE(fs::exists(parts() / undo_record_file_name(renamed_record("2026-03-01T00:00:00+00:00"))));
  // The next load migrates it.
  EXPECT_EQ(load_undo_records(list()), std::vector{edited_record()});
  EXPECT_FALSE(fs::exists(list()));
}

TEST_F(UndoStoreTest, DamagedListsAreSetAsideWithoutReplacingAndTheNoticeIsAnswered) {
  // The frozen time supplies the number in the set-aside name, so both file names can be written
  // out in advance.
  platform::testing::FakeClock clock(std::chrono::system_clock::time_point(std::chrono::seconds(1'767'225'600)));
  ScopedOverride<platform::Clock> use_clock(clock);
  const fs::path first = dir_ / "store" / "undo.json.corrupt-1767225600";
  const fs::path second = dir_ / "store" / "undo.json.corrupt-1767225600-1";

  ASSERT_TRUE(write_file(list(), "[{not json"));
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(load_undo_records(list()).empty());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, ::testing::StartsWith("velk-removal: legacy undo file could not be read ("));
  EXPECT_THAT(err, ::testing::EndsWith("); kept as " + first.string() + "\n"));
  EXPECT_EQ(read_file(first), "[{not json");
  EXPECT_EQ(damaged_undo_list_notice(list()), std::string(kDamagedUndoListNotice));

  // A second one in the same second; saving goes on once it is set aside.
  ASSERT_TRUE(write_file(list(), "{}"));
  ::testing::internal::CaptureStderr();
  // The planted "{}" is valid JSON but not a list, and it counts as damaged too. The name for this
  // second is taken, so a "-1" is appended.
  ASSERT_TRUE(save_removal_records(list(), {edited_record()}));
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("kept as " + second.string()));
  EXPECT_EQ(read_file(second), "{}");
  EXPECT_EQ(read_file(first), "[{not json");
  EXPECT_EQ(load_undo_records(list()), std::vector{edited_record()});
  // The notice still stands after a good save and load, because the set-aside files are still in
  // the folder.
  EXPECT_EQ(damaged_undo_list_notice(list()), std::string(kDamagedUndoListNotice));
  // Set-aside files count only for the list whose name they carry, so another list in the same
  // folder gets no notice.
  EXPECT_FALSE(damaged_undo_list_notice(dir_ / "store" / "other.json"));
}

TEST_F(UndoStoreTest, LoadingReadsDefaultsSkipsOtherNamesAndReportsBadFilesWithoutDeletingThem) {
  fs::create_directories(parts());
  // The file name is not a hash of the record, yet it is read: loading does not compare name and
  // content. The unknown key "extra" is ignored.
  ASSERT_TRUE(write_file(parts() / "minimal.json",
                         R"({"location":"/s/m","kind":"run-key","previousContent":"x","removedAt":"2026-01-05T00:00:00+00:00","extra":1})"));
  const std::string record = encode_undo_record(edited_record());
  // The ending is matched by case, so this valid record is skipped, as is the .bak copy below.
  ASSERT_TRUE(write_file(parts() / "caps.JSON", record));
  ASSERT_TRUE(write_file(parts() / "more.json.bak", record));
  ASSERT_TRUE(write_file(parts() / "torn.json", record.substr(0, record.size() / 2)));
  ASSERT_TRUE(write_file(parts() / "no-time.json", R"({"location":"/s/n","kind":"k","previousContent":""})"));
  // A folder with a matching name is treated as a record that cannot be read, not passed over.
  fs::create_directories(parts() / "folder.json");

  ::testing::internal::CaptureStderr();
  const auto records = load_undo_records(list());
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].originalLocation, "");
  EXPECT_FALSE(records[0].renamed);
  EXPECT_EQ(records[0].permissions, SavedPermissions{});
  EXPECT_FALSE(records[0].schtasksEnable);

  // One line each, naming the file; every file stays.
  for (const char* name : {"torn.json", "no-time.json", "folder.json"}) {
    EXPECT_THAT(err, HasSubstr("velk-removal: undo record " + (parts() / name).string() + " could not be read ("))
        << name;
    EXPECT_TRUE(fs::exists(parts() / name)) << name;
  }
  EXPECT_THAT(err, HasSubstr("missing field `removedAt`"));
  // Exactly three lines means that the two skipped names were not reported.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 3) << err;
}

}  // namespace
}  // namespace velk::removal
