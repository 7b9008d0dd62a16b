/*
 * Tests snapshots of a folder used as a volume: taking one, listing them, planning a restore and
 * applying the plan. A take copies the regular files into a folder named by volume and time and
 * writes a manifest of paths, hashes and sizes. A plan compares the volume with that manifest and
 * changes nothing; apply then works through the plan and reports a result for each file. The later
 * tests alter the manifest, the stored copies or the volume between these steps, to show that a
 * restore stays inside the volume.
 */
#include "dravik/snapshots.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_file_space.h"
#include "fault_injector.h"
#include "support/hash.h"
#include "velk/base/scoped_override.h"
#include "velk/platform/file_ops.h"
#include "velk/testing/fifo.h"
#include "velk/testing/files.h"
#include "velk/testing/temp_dir.h"

namespace velk::dravik {
namespace {

namespace fs = std::filesystem;
using velk::testing::read_file;
using velk::testing::write_file;

class SnapshotTest : public ::testing::Test {
 protected:
  SnapshotTest() {
    fs::create_directories(volume_);
    fs::path canon;
    // The call returns an error code, so false means success.
    EXPECT_FALSE(platform::canonical_path(volume_, canon));
    // The store names a volume's folder after its canonical path. take_folder must use the same
    // form, or it would look in the wrong place when the temporary folder lies behind a link.
    canonical_ = canon;
  }

  // The layout is store, volume key, time, so snapshots of different volumes at one time do not
  // collide.
  fs::path take_folder(std::uint64_t ts) const { return store_ / volume_key(canonical_) / std::to_string(ts); }

  velk::testing::TempDir dir_;
  fs::path volume_ = dir_ / "vol";
  fs::path store_ = dir_ / "store";
  fs::path canonical_;
};

TEST_F(SnapshotTest, RestoreBringsBackEditedAndDeletedFilesAndSetsNewOnesAside) {
  write_file(volume_ / "a.txt", "alpha");
  write_file(volume_ / "sub" / "deep" / "b.txt", "beta");
  write_file(volume_ / "same.txt", "same");
  ::chmod((volume_ / "a.txt").c_str(), 0640);
  // The mode 0640 was set on a.txt before the take, so that the restore can be seen to bring it
  // back as well.
  RollbackResult<SnapshotInfo> taken = snapshot_take(store_, volume_, 100'000);
  ASSERT_TRUE(taken) << taken.error().display();
  EXPECT_EQ(taken->files, 3u);
  EXPECT_EQ(taken->volume, canonical_);

  RollbackResult<Manifest> manifest = snapshot_read_manifest(store_, volume_, 100'000);
  ASSERT_TRUE(manifest);
  // The entries are sorted by relative path: a.txt, same.txt, sub/deep/b.txt. The indexes below
  // rely on that.
  ASSERT_EQ(manifest->files.size(), 3u);
  EXPECT_EQ(manifest->files[0].rel, "a.txt");
  EXPECT_EQ(manifest->files[0].sha256, sha256_hex("alpha"));
  EXPECT_EQ(manifest->files[0].size, 5u);
  EXPECT_EQ(manifest->files[2].rel, "sub/deep/b.txt");

  // One file is edited, one deleted and one added. same.txt stays as it was and must not show up
  // in the plan, which leaves three changes.
  write_file(volume_ / "a.txt", "changed");
  fs::remove_all(volume_ / "sub");
  write_file(volume_ / "new" / "c.txt", "gamma");
  RollbackResult<RestorePlan> plan = snapshot_restore_plan(store_, volume_, 100'000);
  ASSERT_TRUE(plan) << plan.error().display();
  // The changes are sorted by path as well: a.txt, new/c.txt, sub/deep/b.txt.
  ASSERT_EQ(plan->changes.size(), 3u);
  EXPECT_EQ(plan->changes[0].action, RestoreAction::Restore);
  // The plan holds the hash of what is in the volume now, not of the copy it will put back.
  EXPECT_EQ(plan->changes[0].current_sha256, sha256_hex("changed"));
  EXPECT_EQ(plan->changes[1].action, RestoreAction::SetAside);
  EXPECT_EQ(plan->changes[1].path, canonical_ / "new" / "c.txt");
  EXPECT_EQ(plan->changes[2].action, RestoreAction::Recreate);
  // The file is missing at the moment, so there is no current hash to give.
  EXPECT_EQ(plan->changes[2].current_sha256, std::nullopt);

  // The time 555 names the folder that takes the files set aside.
  RollbackResult<std::vector<RestoreFileResult>> applied = snapshot_restore_apply(store_, *plan, 555);
  ASSERT_TRUE(applied);
  // The error is read inside the message, which is evaluated just when the check fails, so an
  // empty one is not dereferenced.
  for (const RestoreFileResult& r : *applied) EXPECT_EQ(r.error, std::nullopt) << r.path << " " << *r.error;
  EXPECT_EQ(read_file(volume_ / "a.txt"), "alpha");
  EXPECT_EQ(read_file(volume_ / "sub" / "deep" / "b.txt"), "beta");
  EXPECT_FALSE(fs::exists(volume_ / "new" / "c.txt"));
  // A file the snapshot does not know is moved and not deleted, and it keeps its relative path, so
  // it can be put back by hand.
  EXPECT_EQ(read_file(store_ / volume_key(canonical_) / "set-aside-555" / "new" / "c.txt"), "gamma");
  EXPECT_EQ((*applied)[1].after, std::nullopt);  // the set-aside path is empty now
  struct stat st {};
  ASSERT_EQ(::stat((volume_ / "a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // The restore writes under this temporary name next to the target, and nothing of it may remain.
  EXPECT_FALSE(fs::exists(volume_ / ".a.txt.dravik-restore"));

  // Planning again finds no difference, so the restore was complete. The file set aside now lies
  // in the store, outside the volume.
  RollbackResult<RestorePlan> again = snapshot_restore_plan(store_, volume_, 100'000);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->changes.empty());
}

TEST_F(SnapshotTest, LinksAndTheStoreInsideTheVolumeAreNeitherCopiedNorSetAside) {
  write_file(volume_ / "a.txt", "alpha");
  write_file(dir_ / "outside" / "o.txt", "outside");
  // One link to a folder and one to a file: following either would copy data from outside the
  // volume.
  fs::create_directory_symlink(dir_ / "outside", volume_ / "dirlink");
  fs::create_symlink(dir_ / "outside" / "o.txt", volume_ / "filelink");
  // A store inside the volume could otherwise copy itself on every take.
  const fs::path inner_store = volume_ / ".store";
  RollbackResult<SnapshotInfo> taken = snapshot_take(inner_store, volume_, 1);
  ASSERT_TRUE(taken) << taken.error().display();
  EXPECT_EQ(taken->files, 1u);
  RollbackResult<RestorePlan> plan = snapshot_restore_plan(inner_store, volume_, 1);
  ASSERT_TRUE(plan);
  // If the plan looked into the store, it would find the manifest and the copies there as new
  // files and set the snapshot itself aside.
  EXPECT_TRUE(plan->changes.empty());
}

// A FIFO (or any file that is not regular) in the volume never stalls a
// snapshot or a plan: it is left out and listed as skipped.
TEST_F(SnapshotTest, FilesThatAreNotRegularAreSkippedAndListedWithoutBlocking) {
  write_file(volume_ / "a.txt", "alpha");
  fs::create_directories(volume_ / "sub");
  ASSERT_TRUE(velk::testing::make_fifo(volume_ / "sub" / "pipe"));
  // The result needs a value before the lambda assigns it. An error is used, so a take that never
  // finished fails the assertion below.
  RollbackResult<SnapshotInfo> taken = Err<RollbackError>{RollbackError::no_snapshot()};
  // Opening a FIFO that has no writer blocks a plain reader, so the take runs under a helper that
  // notices when it stalls.
  EXPECT_TRUE(velk::testing::returns_without_blocking([&] { taken = snapshot_take(store_, volume_, 7); },
                                                      {volume_ / "sub" / "pipe"}));
  ASSERT_TRUE(taken) << taken.error().display();
  EXPECT_EQ(taken->files, 1u);
  EXPECT_EQ(taken->skipped, std::vector<std::string>{"sub/pipe"});

  // The edit gives the plan one real change, so the single entry below also shows that the pipe is
  // not counted as a new file.
  write_file(volume_ / "a.txt", "edited");
  RollbackResult<RestorePlan> plan = Err<RollbackError>{RollbackError::no_snapshot()};
  // The plan walks the volume by itself, so it could stall even where the take does not.
  EXPECT_TRUE(velk::testing::returns_without_blocking([&] { plan = snapshot_restore_plan(store_, volume_, 7); },
                                                      {volume_ / "sub" / "pipe"}));
  ASSERT_TRUE(plan) << plan.error().display();
  ASSERT_EQ(plan->changes.size(), 1u);
  EXPECT_EQ(plan->changes[0].action, RestoreAction::Restore);
  EXPECT_EQ(plan->skipped, std::vector<std::string>{"sub/pipe"});
}

TEST_F(SnapshotTest, TakesAtOneTimeListingAndFailures) {
  write_file(volume_ / "a.txt", "alpha");
  // The time 200'000 is taken before 100'000, so the list below shows an order by time and not by
  // creation.
  ASSERT_TRUE(snapshot_take(store_, volume_, 200'000));
  // A second take at the same time is refused and does not overwrite the first.
  RollbackResult<SnapshotInfo> same = snapshot_take(store_, volume_, 200'000);
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error().display(), "restore failed: a snapshot with this time exists");
  ASSERT_TRUE(snapshot_take(store_, volume_, 100'000));
  ASSERT_TRUE(snapshot_take(store_, volume_, 300'000));
  fs::remove(take_folder(300'000) / kManifestFileName);  // invisible now

  RollbackResult<std::vector<SnapshotInfo>> list = snapshot_list(store_, volume_);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ts_ms, 100'000u);
  EXPECT_EQ((*list)[1].ts_ms, 200'000u);
  // Without its manifest a snapshot can be neither listed nor read, although its copies are still
  // there.
  EXPECT_FALSE(snapshot_read_manifest(store_, volume_, 300'000));

  RollbackResult<SnapshotInfo> missing = snapshot_take(store_, dir_ / "nope", 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "restore failed: No such file or directory");
  // A folder that has never had a snapshot gives an empty list and not an error.
  RollbackResult<std::vector<SnapshotInfo>> none = snapshot_list(store_, dir_.path());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(SnapshotTest, AnEmptyVolumeSetsEveryLaterFileAside) {
  RollbackResult<SnapshotInfo> taken = snapshot_take(store_, volume_, 7);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->files, 0u);
  // The key is written even when the list is empty, because a manifest without it is refused when
  // it is read back.
  EXPECT_NE(read_file(take_folder(7) / kManifestFileName).find("\"files\":[]"), std::string::npos);
  // The snapshot holds no files, so whatever appears later counts as new.
  write_file(volume_ / "x" / "y.txt", "y");
  RollbackResult<RestorePlan> plan = snapshot_restore_plan(store_, volume_, 7);
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->changes.size(), 1u);
  EXPECT_EQ(plan->changes[0].action, RestoreAction::SetAside);
}

TEST_F(SnapshotTest, AVolumeLargerThanTheFreeSpaceIsRefusedAndLeavesNoFolder) {
  // The file needs 4096 bytes and the fake reports 100 free.
  write_file(volume_ / "a.txt", std::string(4096, 'a'));
  platform::testing::FakeFileSpace space(100);
  ScopedOverride<platform::FileSpace> use(space);
  RollbackResult<SnapshotInfo> taken = snapshot_take(store_, volume_, 9);
  // Whether copies can share blocks depends on the file system the test runs on, so it is probed
  // and both answers are accepted.
  bool clones = false;
  fs::create_directories(dir_ / "probe");
  // The return value is the error; the answer to the question arrives in the flag.
  ASSERT_FALSE(platform::clones_into(volume_ / "a.txt", dir_ / "probe", clones));
  if (clones) {
    EXPECT_TRUE(taken);  // copies that share blocks need no space of their own
    return;
  }
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().display(),
            "restore failed: the volume needs 4096 bytes and the snapshot store has 100 bytes free");
  EXPECT_FALSE(fs::exists(take_folder(9)));
  // Nothing is left that would refuse the next take at that time.
  space.set_free(1ull << 40);
  // The same time is used again on purpose: a leftover folder would make this take fail with "a
  // snapshot with this time exists".
  EXPECT_TRUE(snapshot_take(store_, volume_, 9));
}

TEST_F(SnapshotTest, AFailedTakeRemovesItsFolder) {
  write_file(volume_ / "a.txt", "alpha");
  write_file(volume_ / "b.txt", "beta");
  platform::testing::FaultInjector faults;
  ScopedOverride<platform::FileOpFaults> use(faults);
  // The second copy fails after the first has been written, so there is a half-filled folder to
  // remove.
  faults.fail_nth(platform::FileOp::Copy, 2);
  RollbackResult<SnapshotInfo> taken = snapshot_take(store_, volume_, 11);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().display(), "restore failed: Input/output error");
  EXPECT_FALSE(fs::exists(take_folder(11)));
  // The fault covers the second copy alone, so the copies of this take go through.
  EXPECT_TRUE(snapshot_take(store_, volume_, 11));
}

TEST(ManifestRel, OnlyPlainRelativePathsPass) {
  struct Case {
    std::string rel;
    bool ok;
  };
  // "..x" passes although it starts with two dots: a path is judged by its whole parts, and a part
  // is bad when it is "..", "." or empty. The last case is given its length of 3, since the text
  // would otherwise end at the zero byte.
  const Case cases[] = {{"a.txt", true},  {"sub/b.txt", true}, {"..x", true},    {"", false},
                        {"../x", false},  {"a/../../x", false}, {"/etc/passwd", false}, {"./a", false},
                        {"a//b", false},  {"a/", false},        {"..", false},   {std::string("a\0b", 3), false}};
  for (const Case& c : cases) EXPECT_EQ(manifest_rel_ok(c.rel), c.ok) << c.rel;
}

TEST(ManifestText, EachKeyOnceUnknownKeysIgnored) {
  // An unknown key stands at the top level and another inside a file entry; both are passed over.
  const std::string good = R"({"ts_ms":5,"volume":"/v","extra":1,"files":[{"rel":"a","sha256":"x","size":1,"z":0}]})";
  RollbackResult<Manifest> m = manifest_from_text(good);
  ASSERT_TRUE(m) << m.error().display();
  EXPECT_EQ(m->files.size(), 1u);
  // The files key is required, and a manifest without it is not read as an empty one.
  EXPECT_FALSE(manifest_from_text(R"({"ts_ms":5,"volume":"/v"})"));
  // A repeated key is refused, so no reader has to choose between 5 and 6. The next check does the
  // same inside a file entry.
  EXPECT_FALSE(manifest_from_text(R"({"ts_ms":5,"ts_ms":6,"volume":"/v","files":[]})"));
  EXPECT_FALSE(manifest_from_text(R"({"ts_ms":5,"volume":"/v","files":[{"rel":"a","rel":"b","sha256":"x","size":1}]})"));
  const Manifest round{.ts_ms = 9, .volume = "/v", .files = {{.rel = "a", .sha256 = "d", .size = 2}}};
  // The text has a fixed key order and no spaces, so it can be compared as a string.
  EXPECT_EQ(manifest_json(round), R"({"ts_ms":9,"volume":"/v","files":[{"rel":"a","sha256":"d","size":2}]})");
}

// Restores that would write outside the volume.
class ConfinedRestoreTest : public SnapshotTest {
 protected:
  // Each test starts with a snapshot at time 50 that holds one file, and with an empty folder
  // beside the volume where a stray write would show.
  void SetUp() override {
    write_file(volume_ / "sub" / "f.txt", "inside");
    ASSERT_TRUE(snapshot_take(store_, volume_, 50));
    fs::create_directories(outside_);
  }
  fs::path outside_ = dir_ / "outside";
};

TEST_F(ConfinedRestoreTest, AManifestEntryLeavingTheVolumeFailsThePlan) {
  const fs::path manifest = take_folder(50) / kManifestFileName;
  std::string text = read_file(manifest);
  // Nine is the length of "sub/f.txt", so exactly that path is replaced and the rest of the
  // manifest stays valid.
  text.replace(text.find("sub/f.txt"), 9, "../x");
  write_file(manifest, text);
  // Seen from the data folder, "../x" leads to this file, so a source for the copy exists and the
  // path check alone stands in the way.
  write_file(take_folder(50) / "x", "payload");
  RollbackResult<RestorePlan> plan = snapshot_restore_plan(store_, volume_, 50);
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().display(), "restore failed: manifest entry outside the volume: ../x");
  // Seen from the volume, "../x" would be written here.
  EXPECT_FALSE(fs::exists(dir_ / "x"));
}

TEST_F(ConfinedRestoreTest, AFolderLinkPlantedInTheVolumeIsNotFollowed) {
  // With the folder gone, the plan is made in good order and asks for one file to be recreated.
  fs::remove_all(volume_ / "sub");
  RollbackResult<RestorePlan> plan = snapshot_restore_plan(store_, volume_, 50);
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->changes.size(), 1u);
  fs::create_directory_symlink(outside_, volume_ / "sub");  // planted between plan and apply
  RollbackResult<std::vector<RestoreFileResult>> applied = snapshot_restore_apply(store_, *plan, 1);
  ASSERT_TRUE(applied);
  ASSERT_EQ(applied->size(), 1u);
  // The refusal belongs to the file and not to the whole apply, which still returns its list.
  EXPECT_NE((*applied)[0].error, std::nullopt);
  EXPECT_TRUE(fs::is_empty(outside_));
}

TEST_F(ConfinedRestoreTest, ALinkAtTheTemporaryNameIsReplacedNotFollowed) {
  write_file(volume_ / "sub" / "f.txt", "edited");
  RollbackResult<RestorePlan> plan = snapshot_restore_plan(store_, volume_, 50);
  ASSERT_TRUE(plan);
  // The link stands at the name the restore uses for its temporary file. Its target does not
  // exist, so writing through the link would create it, and the last check looks for that.
  fs::create_symlink(outside_ / "victim", volume_ / "sub" / ".f.txt.dravik-restore");
  RollbackResult<std::vector<RestoreFileResult>> applied = snapshot_restore_apply(store_, *plan, 1);
  ASSERT_TRUE(applied);
  EXPECT_EQ((*applied)[0].error, std::nullopt);
  EXPECT_EQ(read_file(volume_ / "sub" / "f.txt"), "inside");
  EXPECT_FALSE(fs::exists(outside_ / "victim"));
}

TEST_F(ConfinedRestoreTest, ASourceOutsideTheSnapshotIsRefused) {
  write_file(outside_ / "secret", "secret");
  fs::remove(take_folder(50) / "data" / "sub" / "f.txt");
  // The stored copy is swapped for a link to a file outside the snapshot, whose content must not
  // reach the volume.
  fs::create_symlink(outside_ / "secret", take_folder(50) / "data" / "sub" / "f.txt");
  write_file(volume_ / "sub" / "f.txt", "edited");
  // The plan still succeeds, because it works from the manifest and the volume; the stored copy is
  // first needed by apply.
  RollbackResult<RestorePlan> plan = snapshot_restore_plan(store_, volume_, 50);
  ASSERT_TRUE(plan);
  RollbackResult<std::vector<RestoreFileResult>> applied = snapshot_restore_apply(store_, *plan, 1);
  ASSERT_TRUE(applied);
  EXPECT_EQ((*applied)[0].error, "snapshot copy outside the snapshot: sub/f.txt");
  // The source is checked before the target is touched, so a refused restore leaves the edited
  // file as it was.
  EXPECT_EQ(read_file(volume_ / "sub" / "f.txt"), "edited");
}

TEST_F(ConfinedRestoreTest, AFileThatCannotBeWrittenKeepsItsErrorAndOthersGoOn) {
  write_file(volume_ / "z.txt", "z");
  ASSERT_TRUE(snapshot_take(store_, volume_, 60));
  write_file(volume_ / "z.txt", "zz");
  // Both files now differ from the snapshot at time 60. In path order sub/f.txt is the first
  // change and z.txt the second, which fixes the indexes below.
  write_file(volume_ / "sub" / "f.txt", "edited");
  RollbackResult<RestorePlan> plan = snapshot_restore_plan(store_, volume_, 60);
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->changes.size(), 2u);
  fs::remove(take_folder(60) / "data" / "sub" / "f.txt");  // its copy is gone
  RollbackResult<std::vector<RestoreFileResult>> applied = snapshot_restore_apply(store_, *plan, 1);
  ASSERT_TRUE(applied);
  EXPECT_NE((*applied)[0].error, std::nullopt);
  // The failure of the first file does not stop the second, so a caller has to look at each result
  // and not just at the outcome of apply.
  EXPECT_EQ((*applied)[1].error, std::nullopt);
  EXPECT_EQ(read_file(volume_ / "z.txt"), "z");
}

}  // namespace
}  // namespace velk::dravik
