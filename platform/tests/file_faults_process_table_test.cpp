// Copies, entry kinds, folder listings, cached pages, the fault seam of the file calls and its injector,
// the new-item mode, and the process table.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <string>
#include <thread>

#include <velk/platform/file_ops.h>
#include <velk/platform/file_security.h>
#include <velk/platform/process_table.h>
#include <velk/platform/volume_flush.h>

#include "fake_file_security.h"
#include "fake_process_table.h"
#include "fault_injector.h"
#include "velk/testing/fifo.h"
#include "velk/testing/files.h"
#include "velk/testing/temp_dir.h"

namespace velk::platform {
namespace {

namespace fs = std::filesystem;
using testing::FaultInjector;
using velk::testing::mode_of;
using velk::testing::read_file;
using velk::testing::TempDir;
using velk::testing::write_file;

TEST(HostCopyFile, CopiesContentAndModeAndNeverReplaces) {
  TempDir dir;
  const fs::path a = dir / "a", b = dir / "b";
  // Three MiB, so that the copy can't be done in one small read. The byte at an offset also
  // depends on its 4 KiB page: offset 0 holds 0 and offset 4096 holds 1. A page that is skipped or
  // written twice would therefore show.
  std::string big(3 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
  ASSERT_TRUE(write_file(a, big));
  ASSERT_EQ(::chmod(a.c_str(), 0640), 0);
  // The creation mask belongs to the whole process. The result is kept in a variable so that the
  // mask is put back before an assertion can leave the test.
  const mode_t old = ::umask(022);
  const std::error_code copied = copy_to_new_file(a, b);
  ::umask(old);
  ASSERT_FALSE(copied) << copied.message();
  EXPECT_EQ(read_file(b), big);
  EXPECT_EQ(mode_of(b), 0640u);

  ASSERT_TRUE(write_file(dir / "c", "other"));
  // An existing target is an error, and its content must be the same afterwards.
  EXPECT_EQ(copy_to_new_file(a, dir / "c"), std::errc::file_exists);
  EXPECT_EQ(read_file(dir / "c"), "other");
  EXPECT_EQ(copy_to_new_file(dir / "missing", dir / "d"), std::errc::no_such_file_or_directory);
  // A copy that fails on its source must not leave an empty target behind.
  EXPECT_FALSE(fs::exists(dir / "d"));
  EXPECT_EQ(copy_to_new_file(dir.path(), dir / "e"), std::errc::is_a_directory);
  EXPECT_FALSE(fs::exists(dir / "e"));
}

// A FIFO where a file was expected is refused at once, unread, by every copy.
TEST(HostCopyFile, AFifoSourceIsRefusedWithoutWaiting) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  std::error_code copied, cloned, kept;
  // Opening a FIFO for reading normally waits until a writer comes. The three copies therefore run
  // under a helper that reports whether they came back.
  EXPECT_TRUE(velk::testing::returns_without_blocking(
      [&] {
        copied = copy_to_new_file(dir / "pipe", dir / "a");
        cloned = clone_to_new_file(dir / "pipe", dir / "b");
        kept = copy_file_keeping_attributes(dir / "pipe", dir / "c");
      },
      {dir / "pipe"}));
  for (const std::error_code& ec : {copied, cloned, kept}) EXPECT_EQ(ec, std::errc::invalid_argument);
  for (const char* name : {"a", "b", "c"}) EXPECT_FALSE(fs::exists(dir / name)) << name;
}

TEST(HostCopyAttributes, GivesOnlyTheOwnersBits) {
  TempDir dir;
  const fs::path a = dir / "a", b = dir / "b";
  ASSERT_TRUE(write_file(a, "x"));
  ASSERT_TRUE(write_file(b, "y"));
  ASSERT_EQ(::chmod(b.c_str(), 0600), 0);
  // The expected mode is the source's mode with the bits for group and others cut off: 0755 gives
  // 0700, 0444 gives 0400 and 0640 gives 0600.
  for (const unsigned mode : {0755u, 0444u, 0640u}) {
    ASSERT_EQ(::chmod(a.c_str(), mode), 0);
    ASSERT_FALSE(copy_file_attributes(a, b));
    EXPECT_EQ(mode_of(b), mode & 0700u) << std::oct << mode;
  }
  // Through a link at the source, to the file it names.
  ASSERT_EQ(::symlink(a.c_str(), (dir / "link").c_str()), 0);
  ASSERT_FALSE(copy_file_attributes(dir / "link", b));
  EXPECT_EQ(mode_of(b), 0600u);
  EXPECT_EQ(copy_file_attributes(dir / "missing", b), std::errc::no_such_file_or_directory);
  EXPECT_EQ(copy_file_attributes(a, dir / "missing"), std::errc::no_such_file_or_directory);
}

TEST(HostCloneFile, MakesAnIndependentCopyAndNeverReplaces) {
  TempDir dir;
  const fs::path a = dir / "a", b = dir / "b";
  ASSERT_TRUE(write_file(a, "live content"));
  ASSERT_EQ(::chmod(a.c_str(), 0600), 0);
  ASSERT_FALSE(clone_to_new_file(a, b));
  EXPECT_EQ(read_file(b), "live content");
  EXPECT_EQ(mode_of(b), 0600u);
  struct stat sa {}, sb {};
  ASSERT_EQ(::stat(a.c_str(), &sa), 0);
  ASSERT_EQ(::stat(b.c_str(), &sb), 0);
  // Different inodes show that the copy isn't a second name for the same file, which would have
  // the same content and mode.
  EXPECT_NE(sa.st_ino, sb.st_ino);
  // A write to the original in place leaves the copy as it was.
  {
    // Overwrites the first four bytes without making a new file. Even if the two files share
    // blocks on disk, the write must reach the original alone. The braces close the descriptor
    // before the copy is read.
    OpenedFile w = open_for_overwrite(a);
    ASSERT_TRUE(w.ok());
    ASSERT_FALSE(write_all(w.fd.get(), std::string_view("LIVE")));
  }
  EXPECT_EQ(read_file(b), "live content");
  EXPECT_EQ(clone_to_new_file(a, b), std::errc::file_exists);
  EXPECT_EQ(clone_to_new_file(dir / "missing", dir / "c"), std::errc::no_such_file_or_directory);
  FaultInjector faults;
  // Cloning asks the fault seam under the same kind as copying, so one rule covers both. The
  // injector is installed this late so that the clones above aren't counted as the first.
  faults.fail_nth(FileOp::Copy, 1);
  ScopedOverride<FileOpFaults> use(faults);
  EXPECT_EQ(clone_to_new_file(a, dir / "d"), std::errc::io_error);
  EXPECT_FALSE(fs::exists(dir / "d"));
}

// What a check of an open file answers for the file `f`, whatever the
// answer held before.
bool answer_for(const fs::path& f, std::error_code (*check)(int, bool&)) {
  OpenedFile r = open_for_read(f);
  EXPECT_TRUE(r.ok());
  // The check runs once with the answer preset to true and once to false. Were the answer left
  // unset, the two would differ.
  bool from_true = true, from_false = false;
  EXPECT_FALSE(check(r.fd.get(), from_true));
  EXPECT_FALSE(check(r.fd.get(), from_false));
  EXPECT_EQ(from_true, from_false);
  return from_false;
}

TEST(HostWrittenOnlyByOwner, OwnerAndWriteBits) {
  TempDir dir;
  const fs::path f = dir / "f";
  ASSERT_TRUE(write_file(f, "x"));
  const auto trusted = [&] { return answer_for(f, written_only_by_owner_or_admin); };
  // The write bits decide: 0620 lets the group write and 0602 lets others. Being readable by
  // everyone, as with 0644, does no harm here.
  const std::pair<unsigned, bool> modes[] = {{0600, true}, {0644, true}, {0400, true}, {0620, false}, {0602, false}};
  for (const auto& [mode, want] : modes) {
    ASSERT_EQ(::chmod(f.c_str(), mode), 0);
    EXPECT_EQ(trusted(), want) << std::oct << mode;
  }
  ASSERT_EQ(::chmod(f.c_str(), 0600), 0);
  // Giving a file away needs root, so this part runs for root alone. The mode stays 0600, but the
  // new owner is neither the caller nor the administrator.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(trusted());
  }
  bool out = true;
  EXPECT_TRUE(written_only_by_owner_or_admin(-1, out));
  // On an error the answer must be false and not the preset true, so a caller who overlooks the
  // error doesn't rely on the file.
  EXPECT_FALSE(out);
}

TEST(HostOwnedByCaller, WhateverTheModeOnlyTheCallersFiles) {
  TempDir dir;
  const fs::path f = dir / "f";
  ASSERT_TRUE(write_file(f, "x"));
  const auto owned = [&] { return answer_for(f, owned_by_caller); };
  // The mode gives write access to everyone, which would fail the check for sole writers but says
  // nothing about who owns the file.
  ASSERT_EQ(::chmod(f.c_str(), 0666), 0);
  EXPECT_TRUE(owned());
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0);  // even the administrator's process owns only its own
    EXPECT_FALSE(owned());
  }
  bool out = true;
  EXPECT_TRUE(owned_by_caller(-1, out));
  // Here too an error overwrites the preset true with false.
  EXPECT_FALSE(out);
}

TEST(HostEntryKind, NamesEachKindWithoutFollowingLinks) {
  TempDir dir;
  ASSERT_TRUE(write_file(dir / "f", "x"));
  fs::create_directory(dir / "d");
  fs::create_symlink(dir / "d", dir / "link-to-folder");
  fs::create_symlink(dir / "gone", dir / "dangling");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // A link is reported as a link whether it leads to a folder or to nothing. "f/below" asks for
  // something under a plain file; that counts as missing and not as an error.
  const std::pair<const char*, EntryKind> cases[] = {
      {"f", EntryKind::Regular},   {"d", EntryKind::Folder},  {"link-to-folder", EntryKind::Link},
      {"dangling", EntryKind::Link}, {"fifo", EntryKind::Other}, {"missing", EntryKind::Missing},
      {"f/below", EntryKind::Missing}};
  for (const auto& [name, want] : cases) {
    EntryKind got = EntryKind::Other;
    EXPECT_FALSE(entry_kind(dir / name, got)) << name;
    EXPECT_EQ(got, want) << name;
  }
}

TEST(HostListFolder, KindsAndSizesFromTheListingWithoutFollowingLinks) {
  TempDir dir;
  ASSERT_TRUE(write_file(dir / "f", "12345"));
  fs::create_directory(dir / "d");
  ASSERT_TRUE(write_file(dir / "d" / "inside", "x"));
  fs::create_symlink(dir / "d", dir / "link-to-folder");
  fs::create_symlink(dir / "f", dir / "link-to-file");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // A map, because a folder lists its entries in no fixed order. As the whole map is compared, an
  // extra entry such as "." or the file inside "d" would fail the test.
  std::map<std::string, std::pair<EntryKind, std::uint64_t>> seen;
  ASSERT_FALSE(list_folder(dir.path(), ListFolderLink::Refuse, [&](const ListedEntry& e) {
    seen[e.name.string()] = {e.kind, e.size};
    return true;
  }));
  const std::map<std::string, std::pair<EntryKind, std::uint64_t>> want = {
      {"f", {EntryKind::Regular, 5}},          {"d", {EntryKind::Folder, 0}},     {"link-to-folder", {EntryKind::Link, 0}},
      {"link-to-file", {EntryKind::Link, 0}}, {"fifo", {EntryKind::Other, 0}}};
  EXPECT_EQ(seen, want);

  // The last write to the 100 ns, from the same listing.
  const timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'000, 123'456'789}};
  // The first time, the last access, is left as it is; the second is the last write.
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "f").c_str(), times, 0), 0);
  std::int64_t ticks = 0;
  ASSERT_FALSE(list_folder(dir.path(), ListFolderLink::Refuse, [&](const ListedEntry& e) {
    if (e.name == "f") ticks = e.mtime_ticks;
    return true;
  }));
  // Ticks are 100 ns counted from 1970: 1,700,000,000 seconds give 17,000,000,000,000,000, and
  // 123,456,789 ns add 1,234,567. The last 89 ns are cut off.
  EXPECT_EQ(ticks, 17'000'000'001'234'567LL);

  int visits = 0;
  // The visitor answers true on the first entry and false on the second. Stopping early is no
  // error.
  EXPECT_FALSE(list_folder(dir.path(), ListFolderLink::Refuse, [&](const ListedEntry&) { return ++visits < 2; }));
  EXPECT_EQ(visits, 2) << "the visitor stops the listing";
  const auto none = [](const ListedEntry&) { return true; };
  // With Refuse, a link in place of the folder gives the system's error for too many links; with
  // Follow, the same path is listed.
  EXPECT_EQ(list_folder(dir / "link-to-folder", ListFolderLink::Refuse, none),
            std::make_error_code(std::errc::too_many_symbolic_link_levels));
  EXPECT_FALSE(list_folder(dir / "link-to-folder", ListFolderLink::Follow, none));
  EXPECT_TRUE(list_folder(dir / "f", ListFolderLink::Follow, none));
  EXPECT_TRUE(list_folder(dir / "missing", ListFolderLink::Follow, none));
}

TEST(HostDropCachedPages, IsAHintTheFaultSeamSees) {
  TempDir dir;
  ASSERT_TRUE(write_file(dir / "f", "content"));
  FaultInjector faults;
  ScopedOverride<FileOpFaults> use(faults);
  OpenedFile f = open_for_read(dir / "f");
  ASSERT_TRUE(f.ok());
  drop_cached_pages(f.fd.get());
  drop_cached_pages(-1);
  // Two calls are counted, so the seam also sees the one with a descriptor that isn't open. The
  // function returns nothing, as the hint has no effect on content.
  EXPECT_EQ(faults.count(FileOp::DropCache), 2);
  EXPECT_EQ(velk::testing::read_file(dir / "f"), "content");
}

TEST(FaultInjector, FailsTheNthOperationOfEachKindAndCountsThem) {
  TempDir dir;
  const fs::path a = dir / "a";
  ASSERT_TRUE(write_file(a, "one"));
  FaultInjector faults;
  // Each kind of operation has its own count, so "second rename" isn't moved by copies or mode
  // changes in between. Without an error code the failure is an I/O error, as for the copy below.
  faults.fail_nth(FileOp::Rename, 2, std::make_error_code(std::errc::cross_device_link));
  faults.fail_nth(FileOp::Copy, 1);
  faults.fail_nth(FileOp::ModeChange, 1, std::make_error_code(std::errc::permission_denied));
  {
    ScopedOverride<FileOpFaults> use(faults);
    EXPECT_FALSE(rename_no_replace(a, dir / "b"));                                         // first rename runs
    EXPECT_EQ(rename_no_replace(dir / "b", dir / "c"), std::errc::cross_device_link);  // second fails
    EXPECT_TRUE(fs::exists(dir / "b"));                                                      // untouched
    EXPECT_FALSE(replace_file(dir / "b", dir / "c"));                                        // third runs
    // The failure comes in place of the copy, so no target appears. The rule is then used up, and
    // the same call succeeds two lines on.
    EXPECT_EQ(copy_to_new_file(dir / "c", dir / "d"), std::errc::io_error);
    EXPECT_FALSE(fs::exists(dir / "d"));
    EXPECT_FALSE(copy_to_new_file(dir / "c", dir / "d"));
    // A mode change reports its failure as text, so the test looks for the system's message in it.
    SecurityStatus mode = file_security().set_mode(dir / "d", 0600);
    EXPECT_FALSE(mode.ok());
    EXPECT_NE(mode.error.find("Permission denied"), std::string::npos) << mode.error;
    EXPECT_TRUE(file_security().set_mode(dir / "d", 0600).ok());
    OpenedFile f = create_exclusive(dir / "e", 0600);
    ASSERT_TRUE(f.ok());
    EXPECT_FALSE(write_all(f.fd.get(), std::string_view("x")));
    EXPECT_FALSE(sync_file(f.fd.get()));
  }
  // The failed rename is counted too, and so is the one inside replace_file().
  EXPECT_EQ(faults.count(FileOp::Rename), 3);
  EXPECT_EQ(faults.count(FileOp::Copy), 2);
  EXPECT_EQ(faults.count(FileOp::ModeChange), 2);
  EXPECT_GE(faults.count(FileOp::Write), 1);
  EXPECT_GE(faults.count(FileOp::Sync), 2);  // replace_file flushes the file and its folder too
  // One failure each for the rename, the copy and the mode change.
  EXPECT_EQ(faults.failures(), 3);
  EXPECT_EQ(faults.paths(FileOp::Rename).front(), dir / "b");
  // Without the override nothing is asked any more.
  EXPECT_FALSE(rename_no_replace(dir / "c", dir / "f"));
  EXPECT_EQ(faults.count(FileOp::Rename), 3);
}

// A batch notes the folder flushes of the threads that joined it and does
// each once at flush(); file flushes and other threads are not put off.
TEST(FolderSyncBatch, FlushesEachNotedFolderOnceAtTheEnd) {
  TempDir dir;
  fs::create_directory(dir / "sub");
  ASSERT_TRUE(write_file(dir / "a", "one"));
  ASSERT_TRUE(write_file(dir / "b", "two"));
  FaultInjector faults;
  ScopedOverride<FileOpFaults> use(faults);
  FolderSyncBatch batch;
  {
    // Joins this thread to the batch until the end of the block. From here a folder flush by this
    // thread succeeds at once and is put off.
    const FolderSyncBatch::Member member(batch);
    EXPECT_FALSE(sync_dir(dir.path()));
    EXPECT_FALSE(sync_dir(dir / "sub"));
    EXPECT_FALSE(sync_dir(dir / "sub" / "."));  // the same folder
    // The caller flushed the source itself: only the folder's flush is left, and it is noted.
    EXPECT_FALSE(replace_file(dir / "a", dir / "c", SourceFlush::AlreadyDone));
    // Four requests were made and nothing has reached the disk; a caller can't rely on the folders
    // until flush() has succeeded.
    EXPECT_EQ(faults.count(FileOp::Sync), 0);
    std::thread other([&] { EXPECT_FALSE(sync_dir(dir.path())); });  // not a member: flushed now
    other.join();
    EXPECT_EQ(faults.count(FileOp::Sync), 1);
  }
  EXPECT_FALSE(sync_dir(dir.path()));  // the member has ended
  EXPECT_EQ(faults.count(FileOp::Sync), 2);
  // Two folders are noted: "sub/." is the same as "sub", and the replaced file lies in the folder
  // noted first. The two flushes done at once, by the other thread and after the member ended,
  // changed nothing in the list.
  EXPECT_EQ(batch.noted(), 2u);
  EXPECT_FALSE(batch.flush());
  // Two flushes were done at once, and two more for the noted folders make four.
  EXPECT_EQ(faults.count(FileOp::Sync), 4);
  EXPECT_EQ(batch.noted(), 0u);
  EXPECT_FALSE(batch.flush());  // nothing is flushed twice
  EXPECT_EQ(faults.count(FileOp::Sync), 4);
  // Without the caller's word the source is flushed again, then its folder.
  EXPECT_FALSE(replace_file(dir / "b", dir / "c"));
  // Four before, plus one for the source file and one for its folder.
  EXPECT_EQ(faults.count(FileOp::Sync), 6);
}

TEST(FolderSyncBatch, AFailedFlushIsTheAnswerAfterEveryFolderWasTried) {
  TempDir dir;
  FaultInjector faults;
  faults.fail_on_path(FileOp::Sync, (dir / "gone").lexically_normal(), std::make_error_code(std::errc::io_error));
  ScopedOverride<FileOpFaults> use(faults);
  FolderSyncBatch batch;
  {
    const FolderSyncBatch::Member member(batch);
    // The folder doesn't exist and its flush is set to fail, yet the call succeeds because it
    // merely notes the path. The error has to come out of flush().
    EXPECT_FALSE(sync_dir(dir / "gone"));
    EXPECT_FALSE(sync_dir(dir.path()));
  }
  EXPECT_EQ(batch.flush(), std::errc::io_error);
  // Both folders were tried: the failure of one must not keep the other from being flushed.
  EXPECT_EQ(faults.count(FileOp::Sync), 2);
}

// One flush of the volume covers what was written to it; it is a flush the
// fault seam sees, and a descriptor that is not open is an error.
TEST(VolumeFlush, FlushesTheVolumeOfAnOpenFileAndAnswersTheFaultSeam) {
  ASSERT_TRUE(volume_flush_offered());
  TempDir dir;
  OpenedFile f = create_exclusive(dir / "new", 0600);
  ASSERT_TRUE(f.ok());
  ASSERT_FALSE(write_all(f.fd.get(), std::string_view("written")));
  // Runs before the injector is installed, so this is a real flush and isn't part of the count
  // below.
  EXPECT_FALSE(flush_volume_of(f.fd.get()));
  EXPECT_EQ(flush_volume_of(-1), std::errc::bad_file_descriptor);
  FaultInjector faults;
  faults.fail_nth(FileOp::Sync, 1);
  ScopedOverride<FileOpFaults> use(faults);
  EXPECT_EQ(flush_volume_of(f.fd.get()), std::errc::io_error);
  EXPECT_EQ(faults.count(FileOp::Sync), 1);
}

TEST(FaultInjector, RunsAnActionBeforeTheNthOperationAndCanFailFromThereOn) {
  TempDir dir;
  ASSERT_TRUE(write_file(dir / "a", "mine"));
  FaultInjector faults;
  // Someone else takes the name between a check and the rename.
  faults.before_nth(FileOp::Rename, 1, [&] { write_file(dir / "b", "theirs"); });
  faults.fail_from(FileOp::Sync, 1);
  faults.fail_on_path(FileOp::Remove, dir / "a", std::make_error_code(std::errc::device_or_resource_busy));
  ScopedOverride<FileOpFaults> use(faults);
  EXPECT_EQ(rename_no_replace(dir / "a", dir / "b"), std::errc::file_exists);
  EXPECT_EQ(read_file(dir / "b"), "theirs");
  // Called twice because fail_from() keeps failing from the first flush on, whereas fail_nth()
  // fails once.
  EXPECT_TRUE(sync_dir(dir.path()));
  EXPECT_TRUE(sync_dir(dir.path()));
  EXPECT_FALSE(remove_file(dir / "b"));  // another path: removed
  EXPECT_EQ(remove_file(dir / "a"), std::errc::device_or_resource_busy);
  EXPECT_TRUE(fs::exists(dir / "a"));
  EXPECT_FALSE(remove_file(dir / "a"));  // only the first removal of that path fails
  // Two flushes and one removal. The refused rename isn't among them: it was a real answer from
  // the system and not an injected one.
  EXPECT_EQ(faults.failures(), 3);
}

TEST(HostFileSecurity, NewItemModeFollowsTheCreationMaskAndTheGroupBit) {
  TempDir dir;
  // A fixed mask makes the results predictable: a new file's 0666 without 027 gives 0640, and a
  // new folder's 0777 gives 0750.
  const mode_t old = ::umask(027);
  FileSecurity& fsec = host_instance<FileSecurity>();
  EXPECT_EQ(fsec.form(), AccessForm::ModeBits);
  EXPECT_EQ(fsec.new_item_mode(dir.path(), false).mode, 0640u);
  EXPECT_EQ(fsec.new_item_mode(dir.path(), true).mode, 0750u);
  // 02000 is the set-group-ID bit. On Linux a new folder inside such a folder gets the bit too,
  // and a new file doesn't, so 0750 becomes 02750 and 0640 stays.
  ASSERT_EQ(::chmod(dir.path().c_str(), 02700), 0);
  EXPECT_EQ(fsec.new_item_mode(dir.path(), true).mode, 02750u);
  EXPECT_EQ(fsec.new_item_mode(dir.path(), false).mode, 0640u);
  ::umask(old);
  ASSERT_TRUE(write_file(dir / "f", "x"));
  // The path must be an existing folder in which something could be made; a plain file or a
  // missing path is an error.
  EXPECT_FALSE(fsec.new_item_mode(dir / "f", false).ok());
  EXPECT_FALSE(fsec.new_item_mode(dir / "missing", false).ok());
}

TEST(HostProcessTable, RunningProcessesOnlyNotEndedOrUncollectedOnes) {
  ProcessTable& table = host_instance<ProcessTable>();
  EXPECT_TRUE(table.is_running(static_cast<std::uint32_t>(::getpid())));
  EXPECT_TRUE(table.is_running(1));
  // 0 and 0xFFFFFFFF, which is -1 as a signed number, stand for groups of processes in a call such
  // as kill(). Passed on unchecked, they could look like running processes.
  EXPECT_FALSE(table.is_running(0));
  EXPECT_FALSE(table.is_running(0xFFFFFFFFu));

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves with _exit() so that it doesn't run the test program's own cleanup or go on
  // with the tests.
  if (child == 0) ::_exit(0);
  // Ended but not yet collected: a zombie is not running.
  for (int i = 0; i < 500 && table.is_running(static_cast<std::uint32_t>(child)); ++i) ::usleep(2000);
  // The loop above waits for the child to end, at most about one second. If it is still reported
  // by then, this check fails and the test doesn't hang.
  EXPECT_FALSE(table.is_running(static_cast<std::uint32_t>(child)));
  int status = 0;
  // Collecting the child removes its last trace from the process table, and the answer must stay
  // the same.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_FALSE(table.is_running(static_cast<std::uint32_t>(child)));
}

TEST(HostProcessTable, LooksUpAndListsAChildWithItsDetails) {
  ProcessTable& table = host_instance<ProcessTable>();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const auto self = static_cast<std::uint32_t>(::getpid());
  // Until the exec, the child is a copy of this program; during it, the new
  // image may show before its arguments do.
  std::optional<ProcessEntry> e;
  // Checks every 2 ms, for about one second at most, until name and both arguments belong to the
  // new program. If that doesn't happen, the checks below show what was found last.
  for (int i = 0; i < 500; ++i) {
    e = table.look_up(static_cast<std::uint32_t>(child));
    if (e && e->name == "sleep" && e->arguments && e->arguments->size() == 2) break;
    ::usleep(2000);
  }
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->parent_pid, self);
  EXPECT_EQ(e->name, "sleep");
  ASSERT_TRUE(e->image_path.has_value());
  EXPECT_TRUE(e->image_path->ends_with("/sleep"));
  EXPECT_EQ(e->arguments, (std::vector<std::string>{"sleep", "30"}));
  // The owner is given in the form of a Windows security identifier whose last part is the user
  // id: user 1000 gives "S-1-22-1-1000".
  EXPECT_EQ(e->owner, "S-1-22-1-" + std::to_string(::getuid()));
  ASSERT_TRUE(e->start_time.has_value());

  // Taken while the child still sleeps, so this process and the child must both be in it, ordered
  // by process id.
  const std::vector<ProcessEntry> all = table.snapshot();
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end(), [](auto& a, auto& b) { return a.pid < b.pid; }));
  const auto listed = [&](std::uint32_t pid) {
    return std::any_of(all.begin(), all.end(), [&](const ProcessEntry& p) { return p.pid == pid; });
  };
  EXPECT_TRUE(listed(self));
  EXPECT_TRUE(listed(static_cast<std::uint32_t>(child)));

  ::kill(child, SIGKILL);
  // Killed but not yet collected: gone from look-ups and snapshots.
  for (int i = 0; i < 500 && table.look_up(static_cast<std::uint32_t>(child)); ++i) ::usleep(2000);
  // The child is a zombie at this point and still has an entry in the system's table, so look_up()
  // must leave it out by its state.
  EXPECT_FALSE(table.look_up(static_cast<std::uint32_t>(child)).has_value());
  const std::vector<ProcessEntry> after = table.snapshot();
  EXPECT_FALSE(std::any_of(after.begin(), after.end(),
                           [&](const ProcessEntry& p) { return p.pid == static_cast<std::uint32_t>(child); }));
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_FALSE(table.look_up(0).has_value());
}

TEST(FakeProcessTable, AnswersWhatTheTestSaysAndRecordsTheQuestions) {
  testing::FakeProcessTable fake;
  fake.set_running(42, true);
  ScopedOverride<ProcessTable> use(fake);
  EXPECT_TRUE(process_table().is_running(42));
  EXPECT_FALSE(process_table().is_running(43));
  fake.set_running(42, false);
  EXPECT_FALSE(process_table().is_running(42));
  // The questions are kept in the order they were asked, with repeats. Process 43 was never set up
  // and counts as not running; calls to set_running() aren't questions.
  EXPECT_EQ(fake.asked(), (std::vector<std::uint32_t>{42, 43, 42}));

  ProcessEntry entry;
  entry.pid = 7;
  entry.parent_pid = 1;
  entry.owner = "S-1-22-1-0";
  entry.name = "a.exe";
  fake.put(entry);
  // An entry put into the fake counts as running without a call to set_running().
  EXPECT_TRUE(process_table().is_running(7));
  ASSERT_TRUE(process_table().look_up(7).has_value());
  EXPECT_EQ(process_table().look_up(7)->name, "a.exe");
  // Just the entry that was put in: process 42 was known by its running state alone and has no
  // details to list.
  EXPECT_EQ(process_table().snapshot().size(), 1u);
  fake.remove(7);
  EXPECT_FALSE(process_table().look_up(7).has_value());
}

TEST(FakeFileSecurity, KeepsTheFormItIsGivenAndAsksTheFaultSeam) {
  testing::FakeFileSecurity fake;
  EXPECT_EQ(fake.form(), AccessForm::Descriptors);
  fake.set_form(AccessForm::ModeBits);
  EXPECT_EQ(fake.form(), AccessForm::ModeBits);
  // The first mode is for new files and the second for new folders. A folder without a setting
  // falls back to 0644 for files.
  fake.set_new_item_mode("/q", 0600, 0700);
  EXPECT_EQ(fake.new_item_mode("/q", true).mode, 0700u);
  EXPECT_EQ(fake.new_item_mode("/elsewhere", false).mode, 0644u);
  FaultInjector faults;
  faults.fail_nth(FileOp::ModeChange, 1);
  ScopedOverride<FileOpFaults> use(faults);
  // The fake asks the seam before it takes the new access list, and this counts as a mode change,
  // as it does for the host's set_mode(). The first call fails and the second is kept and read
  // back.
  EXPECT_FALSE(fake.apply_dacl_sddl("/q/a", "D:P(A;;FA;;;OW)", true).ok());
  EXPECT_TRUE(fake.apply_dacl_sddl("/q/a", "D:P(A;;FA;;;OW)", true).ok());
  EXPECT_EQ(fake.read_sddl("/q/a", kSecurityDacl).sddl, "D:P(A;;FA;;;OW)");
}

}  // namespace
}  // namespace velk::platform
