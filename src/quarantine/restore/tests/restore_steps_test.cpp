// The per-item steps of a restore and the re-linking of autostart entries
// after it.
#include "quarantine/restore/restore_steps.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <velk/platform/facility.h>

#include "fake_file_security.h"
#include "velk/removal/action.h"
#include "velk/removal/seal.h"
#include "velk/testing/files.h"
#include "velk/testing/scoped_env.h"
#include "velk/testing/temp_dir.h"

namespace fs = std::filesystem;
using namespace velk;
using namespace velk::quarantine;
using velk::testing::read_file;
using velk::testing::write_file;

namespace {

// Gives each test its own temporary tree with a set folder and a home folder, and points the
// removal state variable into that tree. Members are destroyed in reverse order, so the variable's
// guard goes before the directory does.
class RestoreSteps : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("VELK_REMOVAL_STATE", (dir_.path() / "state").string());
    fs::create_directories(set());
    fs::create_directories(home());
  }
  fs::path set() const { return dir_.path() / "set"; }
  fs::path home() const { return dir_.path() / "home"; }
  velk::testing::TempDir dir_;
  velk::testing::ScopedEnv env_;
};

// Follows the checks in the order they are made: the copy first, then the place, then the size.
TEST_F(RestoreSteps, VerifyChecksCopyPlaceAndSize) {
  const fs::path q = set() / "000_a.txt", r = home() / "a.txt";
  write_file(q, "12345");
  EXPECT_EQ(verify_restored_item(q, r, true, 5), "the quarantine copy is still present");
  // Renamed away, not restored, so both places are empty and the second check is the one that
  // answers.
  fs::rename(q, dir_.path() / "elsewhere");
  EXPECT_EQ(verify_restored_item(q, r, true, 5), "the restored item is not available at its original location");
  write_file(r, "12345");
  EXPECT_EQ(verify_restored_item(q, r, true, 5), std::nullopt);
  EXPECT_EQ(verify_restored_item(q, r, true, 6), "the restored file size does not match the quarantined item");
  EXPECT_EQ(verify_restored_item(q, r, false, 6), std::nullopt);
  fs::create_directory(home() / "folder");
  // The impossible size of 99 shows that a folder is not measured even when a check is asked for.
  EXPECT_EQ(verify_restored_item(q, home() / "folder", true, 99), std::nullopt);
}

TEST_F(RestoreSteps, MoveBackSealsAndNeverReplaces) {
  const fs::path q = set() / "000_a.txt", r = home() / "a.txt";
  write_file(r, "mine");
  move_back_into_quarantine(r, q);
  EXPECT_FALSE(fs::exists(r));
  EXPECT_TRUE(removal::is_sealed_payload(q));

  // Something already in the set's place: the restored file stays.
  write_file(r, "other");
  // The sealed copy from the first move still occupies the set's place, so the move is skipped and
  // only the resealing runs.
  move_back_into_quarantine(r, q);
  EXPECT_EQ(read_file(r), "other");
}

// The fake stands in for the platform's file security while the override is in scope. It records
// the calls, so the target file is never created and the expected texts can be compared on a
// system without access lists.
TEST_F(RestoreSteps, SavedAccessListTexts) {
  platform::testing::FakeFileSecurity security;
  platform::ScopedOverride<platform::FileSecurity> use(security);
  const fs::path p = home() / "a.txt";
  EXPECT_TRUE(apply_saved_dacl(p, "D:P(A;;FA;;;WD)").ok());
  EXPECT_TRUE(apply_saved_dacl(p, "D:AI(A;;FA;;;OW)").ok());
  // The two successful calls are recorded in order, with the protect argument worked out from each
  // text's flags.
  ASSERT_EQ(security.applied().size(), 2u);
  EXPECT_TRUE(security.applied()[0].protect);
  EXPECT_FALSE(security.applied()[1].protect);
  EXPECT_EQ(apply_saved_dacl(p, "garbage").error(), "could not parse the saved security descriptor");
  EXPECT_EQ(apply_saved_dacl(p, "O:BA").error(), "saved security descriptor has no DACL");
  security.fail("denied");
  // The number at the end is the status the fake reports for the denied call, carried through from
  // os_error.
  EXPECT_EQ(apply_saved_dacl(p, "D:(A;;FA;;;WD)").error(), "SetNamedSecurityInfoW 5");
}

// Runs four restores in turn over one undo list, so each step depends on the records the one
// before left there. The order of the calls matters.
TEST_F(RestoreSteps, RelinkPutsBackWhatNamesARestoredFileAndKeepsConflictsOff) {
  const std::string restored = (home() / "a.sh").string();
  const std::string taken = (home() / "b.sh").string();
  // Builds a startup file in its disabled state and the matching record; the former content is
  // both what the path search reads and what putting back should write.
  auto entry = [&](const std::string& name, const std::string& before) {
    const fs::path at = home() / name;
    write_file(at, "# velk-disabled\n");
    removal::PersistenceRemoval r;
    r.location = at.string();
    r.kind = "autostart";
    r.previousContent = before;
    r.removedAt = "2025-01-05T14:15:02+00:00";
    return r;
  };
  // The quotes on both sides of the path are word boundaries, so this record matches the restored
  // file.
  const auto quoted = entry("one.desktop", "Exec=\"" + restored + "\"\n");
  // The path is followed by ".old", and "." is not a boundary, so this record is about neither
  // file.
  const auto longer = entry("two.desktop", "Exec=" + restored + ".old\n");
  const auto conflict = entry("three.desktop", "Exec=" + taken + "\n");
  const fs::path undo = set() / "persistence-undo.json";
  ASSERT_TRUE(removal::save_removal_records(undo, {quoted, longer, conflict}).ok());

  std::vector<std::string> lines;
  // Items remain and one place is taken: the unrelated record is kept off.
  RelinkOutcome out = relink_persistence_after_restore(set(), {restored}, {taken}, false, false, lines);
  EXPECT_FALSE(out.failed);
  ASSERT_EQ(out.notes.size(), 1u);
  EXPECT_EQ(out.notes[0], taken + " could not be put back because another file is now in its place. It stays in "
                                  "quarantine, and its startup entries were left off so they cannot start the file "
                                  "that is there now.");
  // The two kept off are the conflicting record and the one for the longer path, which is held
  // back because a conflict exists while items remain.
  EXPECT_EQ(lines, (std::vector<std::string>{"persistence restored: 1", "persistence kept off (file not put back): 2"}));
  EXPECT_EQ(read_file(home() / "one.desktop"), quoted.previousContent);
  EXPECT_EQ(read_file(home() / "two.desktop"), "# velk-disabled\n");
  // The record put back has been forgotten, leaving two for the later calls.
  EXPECT_EQ(removal::load_undo_records(undo).size(), 2u);

  // Items remain, nothing taken: the record about a longer path is left alone.
  lines.clear();
  out = relink_persistence_after_restore(set(), {restored}, {}, false, false, lines);
  // With no conflict passed, neither remaining record matches and neither is counted, so no line
  // is written.
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(read_file(home() / "two.desktop"), "# velk-disabled\n");

  // A permission failure touches nothing but still gives the notes.
  lines.clear();
  out = relink_persistence_after_restore(set(), {restored}, {taken}, true, true, lines);
  EXPECT_EQ(out.notes.size(), 1u);
  EXPECT_TRUE(lines.empty());

  // Everything gone and no conflicts: every remaining record goes back.
  out = relink_persistence_after_restore(set(), {restored}, {}, true, false, lines);
  // Both leftovers go back, including the one that names the place taken earlier, since this call
  // is given no conflicts.
  EXPECT_EQ(lines, (std::vector<std::string>{"persistence restored: 2"}));
  EXPECT_TRUE(removal::load_undo_records(undo).empty());
}

}  // namespace
