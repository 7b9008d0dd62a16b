// The removal front: the undo loop with its scheduled-task step, holds with
// their item names and batch names, and the restore and purge of held items.
#include "quarantine/removal_hold/removal_hold.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <velk/platform/facility.h>
#include <velk/platform/process_identity.h>

#include "fake_clock.h"
#include "shell/process_runner/program_runner.h"
#include "shell/process_runner/testing/fake_program_runner.h"
#include "velk/removal/action.h"
#include "velk/removal/confirm.h"
#include "velk/removal/seal.h"
#include "velk/testing/files.h"
#include "velk/testing/scoped_env.h"
#include "velk/testing/temp_dir.h"

namespace fs = std::filesystem;
using namespace velk;
using namespace velk::quarantine;
using velk::testing::CannedRun;
using velk::testing::read_file;
using velk::testing::write_file;

namespace {

// 1736086502250 ms is 2025-01-05 14:15:02.250 UTC. Batch names are cut to the second, hence
// "20250105T141502" in the expectations below.
const auto kAt = std::chrono::system_clock::time_point(std::chrono::milliseconds(1736086502250));

// Keeps state, quarantine and sample files inside one temporary folder and replaces the clock and
// the program runner, so batch names can be predicted and no real schtasks.exe is started.
class RemovalHold : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("VELK_REMOVAL_STATE", state().string());
    env_.set("OSTEL_QUARANTINE_ROOT", (dir_.path() / "q").string());
    env_.set("LOCALAPPDATA", (dir_.path() / "local").string());
    fs::create_directories(data());
  }
  fs::path state() const { return dir_.path() / "state"; }
  fs::path data() const { return dir_.path() / "data"; }
  // Asks the engine for its state folder instead of reusing state(), so the test and the undo loop
  // open the same list.
  fs::path undo() const { return removal::removal_state_root() / "undo.json"; }
  // Writes the entry in its turned-off form and returns the record that would turn it back on.
  // previousContent differs from what is on disk, so a test can tell from the file whether the
  // undo reached it.
  removal::PersistenceRemoval record(const std::string& entry, std::optional<std::string> task) {
    const fs::path at = data() / entry;
    write_file(at, "# velk-disabled\n");
    removal::PersistenceRemoval r;
    r.location = at.string();
    r.kind = "autostart";
    r.previousContent = "Exec=/x/" + entry + "\n";
    // Gives each record its own time: 14:15:01, 14:15:02 and so on. The counter follows a fixed
    // "0", so the form holds for up to nine records in a test.
    r.removedAt = "2025-01-05T14:15:0" + std::to_string(++stamp_) + "+00:00";
    r.schtasksEnable = std::move(task);
    return r;
  }

  velk::testing::TempDir dir_;
  velk::testing::ScopedEnv env_;
  int stamp_ = 0;
  // The fakes are declared before the overrides that point to them. Members are destroyed in
  // reverse, so each override is gone before its fake is.
  platform::testing::FakeClock clock_{kAt};
  platform::ScopedOverride<platform::Clock> use_clock_{clock_};
  velk::testing::FakeProgramRunner programs_;
  ScopedOverride<ProgramRunner> use_programs_{programs_};
};

TEST_F(RemovalHold, UndoPutsEveryRecordBackAndEnablesTasksFromTheSystemFolder) {
  EXPECT_EQ(removal_undo_run().error(), "nothing to restore");

  const std::string schtasks = system32_dir("schtasks.exe");
  programs_.on_command(schtasks, {"/Change", "/TN", "Updater", "/ENABLE"}, CannedRun::output("SUCCESS"));
  // Braced lists are evaluated left to right, so a.desktop gets the earlier time and b.desktop the
  // later one.
  ASSERT_TRUE(removal::save_removal_records(undo(), {record("a.desktop", std::nullopt), record("b.desktop", "Updater")}).ok());
  EXPECT_EQ(removal_undo_run().value_or("?"), "restored 2");
  EXPECT_EQ(read_file(data() / "b.desktop"), "Exec=/x/b.desktop\n");
  EXPECT_TRUE(removal::load_undo_records(undo()).empty());
  // Two records but one call: a.desktop has no task, so the loop goes on without starting a
  // program for it.
  ASSERT_EQ(programs_.calls().size(), 1u);
  EXPECT_EQ(programs_.calls()[0].program, "C:\\Windows\\System32\\schtasks.exe");
  EXPECT_EQ(programs_.calls()[0].timeout_secs, 30u);
}

TEST_F(RemovalHold, ATaskThatFailsLeavesOnlyItsTaskStepAndStopsTheLoop) {
  const std::string schtasks = system32_dir("schtasks.exe");
  // This canned failure serves the last part of the test. "Odd\Name" is refused for its backslash
  // before any program would run.
  programs_.on_program(schtasks, CannedRun::output("", "  ERROR: The task does not exist.\r\n", 1));
  const auto bad = record("bad.desktop", "Odd\\Name");
  const auto later = record("later.desktop", std::nullopt);
  ASSERT_TRUE(removal::save_removal_records(undo(), {bad, later}).ok());
  EXPECT_EQ(removal_undo_run().error(), "refusing scheduled task name");
  // The file part was put back; the task is left to a later undo.
  EXPECT_EQ(read_file(data() / "bad.desktop"), "Exec=/x/bad.desktop\n");
  // The content is still the turned-off form, which shows that the loop stopped before it reached
  // this record.
  EXPECT_EQ(read_file(data() / "later.desktop"), "# velk-disabled\n");
  auto left = removal::load_undo_records(undo());
  ASSERT_EQ(left.size(), 2u);
  // The reduced record was saved again while the other was still listed, so the test looks for the
  // one with a task instead of relying on an order.
  const auto& reduced = left[0].schtasksEnable ? left[0] : left[1];
  EXPECT_EQ(reduced.schtasksEnable, "Odd\\Name");
  EXPECT_TRUE(reduced.location.empty());
  EXPECT_TRUE(reduced.previousContent.empty());
  EXPECT_FALSE(reduced.renamed);

  // Takes the refused task out of the way so the next undo can get to "Gone". The later.desktop
  // record stays listed, but it has no task to fail on.
  ASSERT_TRUE(removal::forget_undo_backup(undo(), reduced).ok());
  ASSERT_TRUE(removal::save_removal_records(undo(), {record("c.desktop", "Gone")}).ok());
  // The canned error output has spaces in front and a line break behind; both are trimmed before
  // it is put into the text.
  EXPECT_EQ(removal_undo_run().error(), "could not enable scheduled task Gone: ERROR: The task does not exist.");
}

TEST_F(RemovalHold, HoldKeepsIndexesAndBatchesNeverShareAName) {
  EXPECT_EQ(removal_quarantine_run({}).error(), "No paths provided.");
  write_file(data() / "a.txt", "a");
  write_file(data() / "b.txt", "b");
  // The path leads to the existing a.txt, so it can be refused for its ".." alone and not for a
  // missing file.
  const std::string climbing = (data() / ".." / "data" / "a.txt").string();
  auto held = removal_quarantine_run({climbing, (data() / "b.txt").string()});
  ASSERT_TRUE(held.ok()) << held.error();
  const std::string pid = std::to_string(platform::process_identity().pid());
  EXPECT_EQ(held->id, "hold-20250105T141502-" + pid);
  EXPECT_TRUE(held->ok);
  EXPECT_EQ(held->summary, "Held 1 item(s) in " + held->id + ".");
  EXPECT_TRUE(held->detail.starts_with("REFUSED: " + climbing + " (refused quarantine source (contains ..): "))
      << held->detail;
  EXPECT_TRUE(held->detail.ends_with("\nMOVED: " + (data() / "b.txt").string()));
  // The refused first path used up index 000, so b.txt is stored under 001 although it is the
  // single item held.
  EXPECT_TRUE(fs::exists(removal::hold_folder() / held->id / "001_b.txt"));

  // The fake clock has not moved and the pid is the same, so the base name is already taken and
  // the batch gets "-2". The missing file leaves ok false inside a successful result.
  auto again = removal_quarantine_run({(data() / "missing").string()});
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->id, held->id + "-2");
  EXPECT_FALSE(again->ok);
}

TEST_F(RemovalHold, RestoreAndPurgeOfHeldItems) {
  write_file(data() / "a.txt", "alpha");
  write_file(data() / "b.txt", "beta");
  auto held = removal_quarantine_run({(data() / "a.txt").string(), (data() / "b.txt").string()});
  ASSERT_TRUE(held.ok());
  const std::string dest = (data() / "a.txt").string();

  // The item name is checked as a single leaf, so a name that climbs out of the batch fails before
  // anything is moved.
  EXPECT_FALSE(removal_restore_run(held->id, "../x", dest).ok());
  auto restored = removal_restore_run(held->id, "000_a.txt", dest);
  ASSERT_TRUE(restored.ok()) << restored.error();
  // Just the start is compared, because a restore warning may follow in parentheses.
  EXPECT_TRUE(restored->starts_with("restored " + dest)) << *restored;
  EXPECT_EQ(read_file(data() / "a.txt"), "alpha");

  // The three refusals come in order: consent first, then a blank token, and last a token that was
  // never issued. The item has to survive them all, since it is purged further down.
  EXPECT_EQ(removal_purge_run(held->id, "001_b.txt", false, "x").error(),
            "permanent delete refused: explicit consent is required");
  EXPECT_EQ(removal_purge_run(held->id, "001_b.txt", true, "  \t").error(),
            "permanent delete refused: confirmation token is required");
  EXPECT_EQ(removal_purge_run(held->id, "001_b.txt", true, "unknown").error(),
            "permanent delete refused: confirmation token is not valid");
  const fs::path item = removal::hold_folder() / held->id / "001_b.txt";
  // The token is tied to the item's canonical path, the form in which the purge names it. It is
  // computed now because fs::canonical needs the file to exist.
  auto token = removal::issue_purge_confirmation("purge-held:" + fs::canonical(item).string());
  ASSERT_TRUE(token.ok()) << token.error();
  // Spaces around a valid token are tolerated.
  auto purged = removal_purge_run(held->id, "001_b.txt", true, " " + *token + " ");
  ASSERT_TRUE(purged.ok()) << purged.error();
  // The item is gone by now, so its folder is canonicalized and the name added by hand.
  EXPECT_EQ(*purged, "deleted " + fs::canonical(removal::hold_folder() / held->id).string() + "/001_b.txt");
  EXPECT_FALSE(fs::exists(item));
}

}  // namespace
