/*
 * Runs whole command lines through dravik_dispatch against a temporary data folder and volume, and
 * checks the exit code, the printed text, the files on disk and the action journal. The fixture
 * swaps in a fake process identity, so privilege is a plain flag, and starts each command with
 * fresh output. The later tests build on one another's ground: choosing a snapshot by time,
 * refusing an unreadable one, a full restore with its journal, and a restore in which one file
 * fails.
 */
#include "dravik/dispatch.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dravik/snapshots.h"
#include "dravik/status.h"
#include "fake_process_identity.h"
#include "support/clock.h"
#include "velk/base/scoped_override.h"
#include "velk/mosk/action_journal.h"
#include "velk/testing/fifo.h"
#include "velk/testing/files.h"
#include "velk/testing/temp_dir.h"

namespace velk::dravik {
namespace {

namespace fs = std::filesystem;
using velk::testing::read_file;
using velk::testing::write_file;

// The order of the members matters. The paths are built from dir_, and the override refers to
// identity_, so it is declared after the fake and destroyed before it.
class DispatchTest : public ::testing::Test {
 protected:
  // Replaces the output first, so out_ holds the text of the latest command only.
  int dispatch(const std::vector<std::string>& args) {
    out_ = TextOutput();
    return dravik_dispatch(args, folder_, out_);
  }
  // Reads the journal back as one JSON record per line. A line that does not decode fails the test
  // and is left out of the result.
  std::vector<mosk::ActionRecord> journal() const {
    std::vector<mosk::ActionRecord> out;
    const std::string text = read_file(folder_ / kActionJournalName);
    std::size_t start = 0;
    while (start < text.size()) {
      const std::size_t end = text.find('\n', start);
      Result<mosk::ActionRecord> r = json::decode_text<mosk::ActionRecord>(text.substr(start, end - start));
      EXPECT_TRUE(r);
      if (r) out.push_back(*r);
      start = end + 1;
    }
    return out;
  }

  velk::testing::TempDir dir_;
  fs::path folder_ = dir_ / "dravik";
  fs::path volume_ = dir_ / "vol";
  platform::testing::FakeProcessIdentity identity_;
  ScopedOverride<platform::ProcessIdentity> use_identity_{identity_};
  TextOutput out_;
};

TEST_F(DispatchTest, WordsAreMatchedWithAndWithoutTheLeadingWord) {
  const std::string no_audit =
      "DRAVIK Engine: no audit has been run yet. Capture a baseline first.\n"
      "Sandbox: windows job object + AppContainer (virtual machine: false)\n";
  // A lone "dravik" means status, and the extra word after "status" is ignored.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{"dravik"}, {"status"},
                                                                                   {"dravik", "status", "x"}}) {
    EXPECT_EQ(dispatch(args), 0);
    EXPECT_EQ(out_.text(), no_audit);
  }
  // The message names the word after the leading "dravik", not "dravik" itself.
  EXPECT_EQ(dispatch({"dravik", "bogus"}), 1);
  EXPECT_EQ(out_.text(),
            "Error: Unknown command 'bogus'.\nCommands:\n  dravik status\n  dravik audit --full\n"
            "  teyo-capture-baseline\n  teyo-snapshot --volume <v>\n"
            "  teyo-restore --to <ts> --volume <v> [--dry-run] [--confirm]\n"
            "  dravik-purge --pid <n> [--timeout <s>] [--kill] --confirm\n  grell-trap --path <p> --confirm\n"
            "  equilibrium-report [--json]\n");
  // Command words are case-sensitive.
  EXPECT_EQ(dispatch({"dravik", "Status"}), 1);
  EXPECT_EQ(out_.text().rfind("Error: Unknown command 'Status'.", 0), 0u);
}

TEST_F(DispatchTest, StatusPrintsTheScoreWithOneDecimal) {
  DravikStatus s;
  // 87.25 is exact in binary and lies halfway between 87.2 and 87.3. The tie goes to the even
  // digit, so 87.2 is printed.
  s.equilibrium = 87.25;
  s.verdict = "deviation";
  s.baseline_generation = 3;
  ASSERT_TRUE(dravik_status_file_write(s, folder_));
  EXPECT_EQ(dispatch({"dravik", "status"}), 0);
  EXPECT_EQ(out_.text().substr(0, out_.text().find('\n')),
            "DRAVIK Engine: equilibrium 87.2%, state deviation, baseline generation 3");
}

TEST_F(DispatchTest, AuditWithoutABaselineFails) {
  // The folder holds neither a key nor a baseline, and the missing key is what gets reported.
  EXPECT_EQ(dispatch({"audit"}), 1);
  EXPECT_EQ(out_.text().rfind("Error: No trusted key: ", 0), 0u) << out_.text();
}

TEST_F(DispatchTest, RestoreTimesAndOptionRules) {
  struct Case {
    std::string value;
    std::optional<std::uint64_t> ms;
  };
  // Values up to and including 1000000000000 are read as seconds and multiplied by 1000; anything
  // larger is already milliseconds. So 1700000000 becomes 1700000000000, the same instant as the
  // second row, while 1000000000001 is kept as it is. One leading plus is allowed, but a minus
  // sign, trailing letters or a bare plus give no value.
  const Case cases[] = {{"1700000000", 1'700'000'000'000ull}, {"1700000000000", 1'700'000'000'000ull},
                        {"+150", 150'000},                    {"1000000000000", 1'000'000'000'000'000ull},
                        {"1000000000001", 1'000'000'000'001ull}, {"-5", std::nullopt},
                        {"12a", std::nullopt},                 {"+", std::nullopt}};
  for (const Case& c : cases) EXPECT_EQ(restore_target_ms(c.value), c.ms) << c.value;

  struct Refusal {
    std::vector<std::string> args;
    std::string out;
  };
  // The first row also lacks --volume, yet the confirmation error wins, so that gate comes before
  // the options are read. An option that ends the line without a value counts as missing. A dry
  // run needs no --confirm, and teyo-snapshot does not ask for one before looking at its volume.
  const Refusal refusals[] = {
      {{"teyo-restore", "--to", "5"}, "Error: This command changes the system. Re-run with --confirm.\n"},
      {{"teyo-restore", "--dry-run", "--to", "5", "--volume"}, "Error: --volume is required\n"},
      {{"teyo-restore", "--dry-run", "--volume", "v"}, "Error: --to is required\n"},
      {{"teyo-restore", "--dry-run", "--volume", "v", "--to", "-1"}, "Error: --to must be a unix timestamp\n"},
      {{"teyo-snapshot", "--volume"}, "Error: --volume is required\n"},
  };
  for (const Refusal& r : refusals) {
    EXPECT_EQ(dispatch(r.args), 1);
    EXPECT_EQ(out_.text(), r.out);
  }
}

TEST_F(DispatchTest, TheNewestSnapshotAtOrBeforeTheTimeIsChosen) {
  write_file(volume_ / "a.txt", "a");
  // The time is in milliseconds here, while the commands below pass seconds: --to 150 means 150000
  // and falls between the two snapshots.
  ASSERT_TRUE(snapshot_take(folder_ / kSnapshotStoreName, volume_, 100'000));
  write_file(volume_ / "b.txt", "b");
  ASSERT_TRUE(snapshot_take(folder_ / kSnapshotStoreName, volume_, 200'000));
  EXPECT_EQ(dispatch({"teyo-restore", "--dry-run", "--to", "150", "--volume", volume_.string()}), 0) << out_.text();
  // b.txt was added after snapshot 100000, so going back to it would set that file aside.
  EXPECT_EQ(out_.text().rfind("Dry run using snapshot 100000:\n  SetAside ", 0), 0u) << out_.text();
  // A snapshot taken exactly at the requested time qualifies. The volume still matches it, so no
  // change is listed.
  EXPECT_EQ(dispatch({"teyo-restore", "--dry-run", "--to", "200", "--volume", volume_.string()}), 0);
  EXPECT_EQ(out_.text(), "Dry run using snapshot 200000:\n");
  EXPECT_EQ(dispatch({"teyo-restore", "--dry-run", "--to", "50", "--volume", volume_.string()}), 1);
  EXPECT_EQ(out_.text(), "Error: no snapshot exists at or before that time\n");
}

// A snapshot whose manifest is there but cannot be read is not passed over
// as if it did not exist: the restore fails with the reader's text. One
// without a manifest (a take that failed) stays invisible.
TEST_F(DispatchTest, AnUnreadableManifestFailsTheRestoreWithTheReadersText) {
  const fs::path store = folder_ / kSnapshotStoreName;
  write_file(volume_ / "a.txt", "a");
  ASSERT_TRUE(snapshot_take(store, volume_, 100'000));
  ASSERT_TRUE(snapshot_take(store, volume_, 200'000));
  ASSERT_TRUE(snapshot_take(store, volume_, 300'000));
  // The store files snapshots under a key made from the canonical volume path, so the test has to
  // resolve the path in the same way.
  const fs::path key = store / volume_key(fs::canonical(volume_));
  // Cut-off JSON makes 200000 present but unreadable, while removing the manifest of 300000 hides
  // that snapshot altogether.
  write_file(key / "200000" / kManifestFileName, "{\"ts_ms\":");
  fs::remove(key / "300000" / kManifestFileName);
  // The expected text comes from the same reader on the same bytes, so the test does not fix the
  // decoder's wording. The prefix check makes sure it really is a restore error.
  const std::string reader = manifest_from_text("{\"ts_ms\":").error().display();
  ASSERT_EQ(reader.rfind("restore failed: ", 0), 0u) << reader;
  // At 350000 the newest snapshot is 300000, but it is invisible, so the choice falls on the
  // unreadable 200000 and the command stops there instead of going back to 100000.
  EXPECT_EQ(dispatch({"teyo-restore", "--dry-run", "--to", "350", "--volume", volume_.string()}), 1);
  EXPECT_EQ(out_.text(), "Error: " + reader + "\n");
  EXPECT_EQ(dispatch({"teyo-restore", "--dry-run", "--to", "250", "--volume", volume_.string()}), 1);
  EXPECT_EQ(out_.text(), "Error: " + reader + "\n");
  // Before the unreadable one, the older snapshot is used.
  EXPECT_EQ(dispatch({"teyo-restore", "--dry-run", "--to", "150", "--volume", volume_.string()}), 0) << out_.text();
  EXPECT_EQ(out_.text(), "Dry run using snapshot 100000:\n");

  // The only snapshot unreadable.
  fs::remove_all(key / "100000");
  EXPECT_EQ(dispatch({"teyo-restore", "--dry-run", "--to", "250", "--volume", volume_.string()}), 1);
  EXPECT_EQ(out_.text(), "Error: " + reader + "\n");
  // The unreadable snapshot is later than 150000 and so plays no part. Its time has to come from
  // the folder name, since its manifest cannot supply it.
  EXPECT_EQ(dispatch({"teyo-restore", "--dry-run", "--to", "150", "--volume", volume_.string()}), 1);
  EXPECT_EQ(out_.text(), "Error: no snapshot exists at or before that time\n");
}

TEST_F(DispatchTest, SnapshotDryRunAndConfirmedRestoreAreJournalled) {
  identity_.privileged = true;
  write_file(volume_ / "keep.txt", "keep");
  write_file(volume_ / "edit.txt", "edit");
  write_file(volume_ / "gone.txt", "gone");
  ASSERT_EQ(dispatch({"teyo-snapshot", "--volume", volume_.string()}), 0) << out_.text();
  EXPECT_NE(out_.text().find(" taken of 3 files.\n"), std::string::npos) << out_.text();
  // One change of each kind: an edited file gives Restore, a deleted one Recreate and a new one
  // SetAside.
  write_file(volume_ / "edit.txt", "edited");
  fs::remove(volume_ / "gone.txt");
  write_file(volume_ / "new.txt", "new");
  // A current time in milliseconds is above the cut-off for seconds, so it is taken as it stands.
  // The added second keeps the target later than the snapshot just taken.
  const std::string to = std::to_string(unix_now_ms() + 1000);

  ASSERT_EQ(dispatch({"teyo-restore", "--dry-run", "--to", to, "--volume", volume_.string()}), 0) << out_.text();
  const fs::path canon = fs::canonical(volume_);
  EXPECT_NE(out_.text().find("  Restore " + (canon / "edit.txt").string() + "\n"), std::string::npos);
  EXPECT_NE(out_.text().find("  Recreate " + (canon / "gone.txt").string() + "\n"), std::string::npos);
  EXPECT_NE(out_.text().find("  SetAside " + (canon / "new.txt").string() + "\n"), std::string::npos);
  std::vector<mosk::ActionRecord> lines = journal();
  // The dry run leaves a single record, and taking the snapshot left none.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].action, "volume_restore_dry_run");
  // Compares from the first space on, which skips the leading part of the detail that differs from
  // run to run.
  EXPECT_EQ(lines[0].detail.substr(lines[0].detail.find(' ')), " changes=3");

  ASSERT_EQ(dispatch({"teyo-restore", "--confirm", "--to", to, "--volume", volume_.string()}), 0) << out_.text();
  EXPECT_EQ(read_file(volume_ / "edit.txt"), "edit");
  EXPECT_EQ(read_file(volume_ / "gone.txt"), "gone");
  EXPECT_FALSE(fs::exists(volume_ / "new.txt"));
  // The dash after "before=" stands for no file: gone.txt did not exist when the restore began.
  EXPECT_NE(out_.text().find("  done Recreate " + (canon / "gone.txt").string() + " before=- after="),
            std::string::npos)
      << out_.text();
  lines = journal();
  // One record from the dry run, then a start, three files and an end.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[1].action, "volume_restore_start");
  EXPECT_EQ(lines[2].action, "volume_restore_file");
  EXPECT_EQ(lines[5].action, "volume_restore_end");
  EXPECT_EQ(lines[1].seq, 0u);  // a fresh journal object per command
  // Each record carries the hash of the one before it, which ties the lines into a chain.
  EXPECT_EQ(lines[5].prev, lines[4].hash);
  EXPECT_NE(lines[4].detail.find("kind=SetAside"), std::string::npos) << lines[4].detail;
  // Nothing is left at the path of a file that was set aside, hence the dash after "after=".
  EXPECT_NE(lines[4].detail.find("after=- error=none"), std::string::npos) << lines[4].detail;
  // Verification has to accept the whole file, although the sequence numbers start again at 0
  // where the second command begins.
  Result<mosk::JournalVerification> verified = mosk::verify_action_journal_file(folder_ / kActionJournalName);
  ASSERT_TRUE(verified);
  EXPECT_TRUE(verified->ok());
}

// The commands name what they skipped, and a restore in which files failed
// ends in an error that counts them.
TEST_F(DispatchTest, SkippedFilesAreListedAndFailedFilesFailTheRestore) {
  identity_.privileged = true;
  write_file(volume_ / "a.txt", "a");
  write_file(volume_ / "b.txt", "b");
  // Opening a pipe for reading can wait forever for a writer. The commands therefore run under a
  // guard that fails the test if they block on it.
  ASSERT_TRUE(velk::testing::make_fifo(volume_ / "pipe"));
  // Starts at a value that is neither success nor failure, so a command that never ran cannot pass
  // for either.
  int code = -1;
  ASSERT_TRUE(velk::testing::returns_without_blocking(
      [&] { code = dispatch({"teyo-snapshot", "--volume", volume_.string()}); }, {volume_ / "pipe"}));
  ASSERT_EQ(code, 0) << out_.text();
  EXPECT_NE(out_.text().find(" taken of 2 files.\n  skipped pipe: not a regular file\n"), std::string::npos)
      << out_.text();

  write_file(volume_ / "a.txt", "edited a");
  write_file(volume_ / "b.txt", "edited b");
  // One snapshot copy is replaced by a link out of the snapshot.
  const std::vector<SnapshotInfo> taken = *snapshot_list(folder_ / kSnapshotStoreName, volume_);
  ASSERT_EQ(taken.size(), 1u);
  const fs::path data = folder_ / kSnapshotStoreName / volume_key(fs::canonical(volume_)) /
                        std::to_string(taken[0].ts_ms) / "data";
  write_file(dir_ / "elsewhere", "elsewhere");
  // A link cannot be created over an existing file, so the copy goes first.
  fs::remove(data / "b.txt");
  fs::create_symlink(dir_ / "elsewhere", data / "b.txt");
  const std::string to = std::to_string(taken[0].ts_ms);
  ASSERT_TRUE(velk::testing::returns_without_blocking(
      [&] { code = dispatch({"teyo-restore", "--confirm", "--to", to, "--volume", volume_.string()}); },
      {volume_ / "pipe"}));
  EXPECT_EQ(code, 1) << out_.text();
  // One bad copy does not stop the others: a.txt is restored, while b.txt keeps its edited content
  // and the link's target is not copied in.
  EXPECT_EQ(read_file(volume_ / "a.txt"), "a");
  EXPECT_EQ(read_file(volume_ / "b.txt"), "edited b");
  const std::string text = out_.text();
  // The restore prints the full path of a skipped file, where the snapshot command printed it
  // relative to the volume.
  EXPECT_NE(text.find("  skipped " + (fs::canonical(volume_) / "pipe").string() + ": not a regular file\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(" error=snapshot copy outside the snapshot: b.txt\n"), std::string::npos) << text;
  // The pipe was skipped, not tried, so it is not among the 2 files counted.
  EXPECT_TRUE(text.ends_with("Error: restore failed: 1 of 2 files could not be restored\n")) << text;
}

TEST_F(DispatchTest, AFailedWriteBecomesTheError) {
  // Calls dravik_dispatch directly below, because the fixture's helper would replace out_ and lose
  // this flag.
  out_.fail_writes = true;
  const std::vector<std::string> args = {"status"};
  EXPECT_EQ(dravik_dispatch(args, folder_, out_), 1);
}

}  // namespace
}  // namespace velk::dravik
