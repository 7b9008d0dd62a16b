/*
 * Exercises undoing a process's file changes from copies kept in a write cache. The fixture opens
 * a cache in a temporary folder, and its save helper records a file's content as a numbered copy
 * for a pid; rename and creation records are added by hand or through the note functions. A
 * rollback for a set of pids then restores originals from the copies and moves renamed and created
 * files into a folder inside the cache. The file digest that ties a copy to its content is tested
 * on its own at the end.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "velk/mosk/rollback.h"
#include "velk/testing/files.h"
#include "velk/testing/temp_dir.h"

namespace velk::mosk {
namespace {

namespace fs = std::filesystem;
using velk::testing::read_file;
using velk::testing::TempDir;
using velk::testing::write_file;

class Rollback : public ::testing::Test {
 protected:
  Rollback() { cache_ = std::move(open_write_cache(dir_ / "cache", CacheBudget::fixed(1 << 20)).value()); }

  // Saves the file's current content as the next copy for pid.
  void save(const fs::path& file, std::uint32_t pid) {
    // The number is taken before copying, so a failed copy leaves a gap but no record. A failed
    // ASSERT here ends this helper only; the calling test runs on.
    const std::uint64_t n = cache_.next_blob++;
    const fs::path blob = cache_.folder / (std::to_string(n) + ".bin");
    auto digest = copy_with_digest(file, blob);
    ASSERT_TRUE(digest);
    cache_.copies.push_back(ProtectedCopy{.original = file, .blob = blob, .sha256 = *digest, .blob_number = n,
                                          .size = fs::file_size(file), .pid = pid});
  }

  // Declaration order matters: docs_ is built from dir_, and the constructor body opens the cache
  // below dir_. Members are destroyed in reverse, so the cache goes before its folder.
  TempDir dir_;
  fs::path docs_ = dir_ / "docs";
  WriteCache cache_;
};

TEST_F(Rollback, RestoresTheEarliestCopyOfTheGivenProcessesOnly) {
  fs::create_directories(docs_);
  const fs::path f = docs_ / "a.txt";
  ASSERT_TRUE(write_file(f, "zero"));
  save(f, 9);  // another process's copy, earlier still: ignored
  ASSERT_TRUE(write_file(f, "first"));
  save(f, 7);
  ASSERT_TRUE(write_file(f, "second"));
  save(f, 7);
  ASSERT_TRUE(write_file(f, "encrypted"));
  // Four contents have passed through the file. For pid 7 the earliest copy is "first"; "second"
  // was already that process's own change, and "zero" belongs to pid 9.
  const RollbackReport r = rollback_protected_writes(cache_, {7});
  ASSERT_EQ(r.restores.size(), 1u);
  EXPECT_EQ(r.restores[0].path, f);
  EXPECT_EQ(restore_outcome_debug(r.restores[0].outcome), "Restored");
  EXPECT_EQ(read_file(f), "first");
  EXPECT_FALSE(fs::exists(docs_ / ".a.txt.mosk-restore"));

  // Again: nothing to do, nothing rewritten.
  struct stat before {};
  // Content alone could not tell an untouched file from one replaced by identical bytes. A new
  // file moved over the path would normally have another inode number, so equal numbers show that
  // no swap took place.
  ASSERT_EQ(::stat(f.c_str(), &before), 0);
  const RollbackReport again = rollback_protected_writes(cache_, {7});
  ASSERT_EQ(again.restores.size(), 1u);
  EXPECT_EQ(restore_outcome_debug(again.restores[0].outcome), "AlreadyIntact");
  struct stat after {};
  ASSERT_EQ(::stat(f.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);

  // An empty pid set selects nothing; it does not mean every process.
  EXPECT_TRUE(rollback_protected_writes(cache_, {}).restores.empty());
  EXPECT_TRUE(rollback_protected_writes(cache_, {8}).restores.empty());
}

TEST_F(Rollback, RecreatesADeletedFileWithItsFolder) {
  fs::create_directories(docs_ / "sub");
  const fs::path f = docs_ / "sub" / "b.txt";
  ASSERT_TRUE(write_file(f, "keep me"));
  save(f, 7);
  // Removes the parent folder too, so the restore has to create the folder before it can write the
  // file.
  fs::remove_all(docs_ / "sub");
  const RollbackReport r = rollback_protected_writes(cache_, {7});
  ASSERT_EQ(r.restores.size(), 1u);
  EXPECT_EQ(r.restores[0].outcome, RestoreOutcome::restored());
  EXPECT_EQ(read_file(f), "keep me");
}

TEST_F(Rollback, SetsRenamedAndCreatedFilesAsideButNeverALinkOrAFolder) {
  fs::create_directories(docs_ / "other");
  const fs::path report = docs_ / "report.docx";
  ASSERT_TRUE(write_file(report, "report"));
  save(report, 7);
  fs::rename(report, docs_ / "report.docx.locked");
  // A rename whose source was not restored stays where it is.
  ASSERT_TRUE(write_file(docs_ / "unrelated.locked", "x"));
  cache_.renames.push_back(RenameRecord{.source = report, .pid = 7, .destination = docs_ / "report.docx.locked"});
  cache_.renames.push_back(
      RenameRecord{.source = docs_ / "unrelated", .pid = 7, .destination = docs_ / "unrelated.locked"});
  // Two created files of one name, a folder and a link.
  ASSERT_TRUE(write_file(docs_ / "README.txt", "pay"));
  ASSERT_TRUE(write_file(docs_ / "other" / "README.txt", "pay"));
  fs::create_directories(docs_ / "made-folder");
  // The link dangles at this point, because report was renamed away, and points at a real file
  // again once the rollback has restored it. Following the link would then move the restored
  // document aside.
  fs::create_symlink(report, docs_ / "made-link");
  for (const fs::path& p : {docs_ / "README.txt", docs_ / "other" / "README.txt", docs_ / "made-folder",
                            docs_ / "made-link", docs_ / "README.txt"}) {
    cache_.created.push_back(CreatedFile{.pid = 7, .path = p});
  }
  // Pid 8 is outside the rollback, so this record must not move the file. The pid 7 rename of the
  // same file does not either, as its source has no copy to restore.
  cache_.created.push_back(CreatedFile{.pid = 8, .path = docs_ / "unrelated.locked"});

  const RollbackReport r = rollback_protected_writes(cache_, {7});
  ASSERT_EQ(r.restores.size(), 1u);
  EXPECT_EQ(read_file(report), "report");
  const std::vector<fs::path> expected{docs_ / "README.txt", docs_ / "other" / "README.txt",
                                       docs_ / "report.docx.locked"};
  // The comparison depends on order. README.txt was recorded twice as created but appears once
  // here.
  EXPECT_EQ(r.set_aside, expected);
  for (const fs::path& p : expected) EXPECT_FALSE(fs::exists(p)) << p;
  EXPECT_TRUE(fs::exists(docs_ / "unrelated.locked"));
  EXPECT_TRUE(fs::is_directory(docs_ / "made-folder"));
  EXPECT_TRUE(fs::is_symlink(docs_ / "made-link"));
  // Distinct names through the running number.
  const fs::path aside = cache_.folder / "rolled-back";
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(aside)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  // Three entries prove that neither README.txt overwrote the other in the shared folder.
  ASSERT_EQ(names.size(), 3u);
  EXPECT_NE(names[0], names[1]);
  EXPECT_EQ(read_file(aside / names[2]), "report");
}

TEST_F(Rollback, NotesOfTheWatcherAreKeptOnceAndBounded) {
  note_created_file(cache_, 7, docs_ / "a.txt");
  note_created_file(cache_, 7, docs_ / "a.txt");  // the same change told twice
  // A note without a pid is distinct from the one for pid 7, so it adds a second entry for the
  // same path.
  note_created_file(cache_, std::nullopt, docs_ / "a.txt");
  ASSERT_EQ(cache_.created.size(), 2u);
  EXPECT_FALSE(cache_.created[1].pid);
  note_renamed_file(cache_, 7, docs_ / "a.txt", docs_ / "a.txt.locked");
  note_renamed_file(cache_, 7, docs_ / "a.txt", docs_ / "a.txt.locked");
  ASSERT_EQ(cache_.renames.size(), 1u);
  EXPECT_EQ(cache_.renames[0].destination, docs_ / "a.txt.locked");

  for (std::size_t i = 0; i < 3 * kFileNoteLimit; ++i) {
    note_created_file(cache_, 7, docs_ / ("f" + std::to_string(i)));
  }
  EXPECT_LE(cache_.created.size(), kFileNoteLimit);
  // When the limit is reached, older notes have to give way: the last of the added paths must
  // still be at the back.
  EXPECT_EQ(cache_.created.back().path, docs_ / ("f" + std::to_string(3 * kFileNoteLimit - 1)));
}

TEST_F(Rollback, APlantedLinkAtTheTemporaryNameIsNeverFollowed) {
  fs::create_directories(docs_);
  const fs::path f = docs_ / "c.txt";
  ASSERT_TRUE(write_file(f, "original"));
  save(f, 7);
  ASSERT_TRUE(write_file(f, "changed"));
  const fs::path target = dir_ / "elsewhere";
  ASSERT_TRUE(write_file(target, "untouched"));
  fs::create_symlink(target, docs_ / ".c.txt.mosk-restore");
  const RollbackReport r = rollback_protected_writes(cache_, {7});
  ASSERT_EQ(r.restores.size(), 1u);
  // The temporary name is already taken by the link, so the restore has to fail. Writing through
  // the link would overwrite the target, and the link itself is left in place.
  EXPECT_EQ(r.restores[0].outcome.kind, RestoreOutcome::Kind::Failed);
  EXPECT_EQ(read_file(target), "untouched");
  EXPECT_EQ(read_file(f), "changed");
  EXPECT_TRUE(fs::is_symlink(docs_ / ".c.txt.mosk-restore"));
}

TEST(FileDigest, HashesRegularFilesAndRefusesTheRestWithoutWaiting) {
  TempDir dir;
  ASSERT_TRUE(write_file(dir / "abc", "abc"));
  EXPECT_EQ(file_digest_hex(dir / "abc").value(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // A plain blocking open of a FIFO for reading waits for a writer, and none exists here. A digest
  // that opened it that way would hang the test instead of returning an error.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  const auto fifo = file_digest_hex(dir / "fifo");
  ASSERT_FALSE(fifo);
  EXPECT_NE(fifo.error().find("not a regular file"), std::string::npos) << fifo.error();
  EXPECT_FALSE(file_digest_hex(dir.path()));
  EXPECT_FALSE(file_digest_hex(dir / "missing"));
  EXPECT_EQ(restore_outcome_debug(RestoreOutcome::failed("restored content does not match the copy")),
            "Failed(\"restored content does not match the copy\")");
}

}  // namespace
}  // namespace velk::mosk
