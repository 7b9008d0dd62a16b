// File primitives on Windows.
#include <gtest/gtest.h>
#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "reparse_data_win.h"
#include "velk/base/paths.h"
#include "velk/platform/file_ops.h"
#include "win_test_support.h"
#include "velk/testing/files.h"
#include "velk/testing/temp_dir.h"

namespace velk::platform {
namespace {

namespace fs = std::filesystem;

// Reads through the facility under test, in small steps so that reads loop.
std::string read_through_read_some(const fs::path& p) {
  OpenedFile f = open_for_read(p);
  // The bracketed message makes a failed open visible in a comparison, where an empty string would
  // look like an empty file.
  if (!f.ok()) return "<" + f.error.message() + ">";
  std::string text;
  // With 7 bytes per step, a 15-byte file takes reads of 7, 7 and 1 before the read that returns
  // 0.
  std::array<std::uint8_t, 7> buf;
  std::error_code ec;
  // A read error ends the loop just as the end of the file does, so it shows up in the tests as
  // text that is too short.
  for (std::ptrdiff_t n; (n = read_some(f.fd.get(), buf, ec)) > 0;) text.append(buf.begin(), buf.begin() + n);
  return text;
}

// Only drive paths are examined as local files; a server's share never is.
TEST(WinFileOps, LocalAbsolutePathsAreDrivePaths) {
  EXPECT_TRUE(is_local_absolute_path("C:\\Windows\\notepad.exe"));
  EXPECT_TRUE(is_local_absolute_path("\\\\?\\C:\\Windows\\notepad.exe"));
  EXPECT_FALSE(is_local_absolute_path("\\\\server\\share\\x.exe"));
  // This prefix leads into the device namespace, so the path is refused even though a drive letter
  // follows.
  EXPECT_FALSE(is_local_absolute_path("\\\\.\\C:\\x.exe"));
  EXPECT_FALSE(is_local_absolute_path("notepad.exe"));
  // Rooted but without a drive, such a path would depend on the current drive.
  EXPECT_FALSE(is_local_absolute_path("/usr/bin/env"));
}

TEST(WinFileOps, ExclusiveCreateWriteReadAndStat) {
  velk::testing::TempDir dir;
  // The accented letter is written as an escape, so the name does not depend on how the source
  // file is encoded.
  const fs::path p = dir / L"data-\u00e9.bin";
  OpenedFile f = create_exclusive(p, 0600);
  ASSERT_TRUE(f.ok()) << f.error.message();
  // The explicit length keeps the text after the embedded null: 5 bytes for the first line, 4 for
  // the second, 1 null and 5 for "three" make 15.
  const std::string bytes("one\r\ntwo\n\0three", 15);
  ASSERT_FALSE(write_all(f.fd.get(), bytes));  // binary: no line-end translation
  ASSERT_FALSE(sync_file(f.fd.get()));
  FileInfo info;
  ASSERT_FALSE(stat_fd(f.fd.get(), info));
  EXPECT_EQ(info.size, bytes.size());
  EXPECT_TRUE(info.regular);
  // Closed by hand so that an error on closing is seen, and before the file is opened again by
  // path.
  ASSERT_FALSE(f.fd.close());
  EXPECT_EQ(read_through_read_some(p), bytes);

  OpenedFile again = create_exclusive(p, 0600);
  EXPECT_FALSE(again.ok());
  // Comparing with std::errc goes through the error category's mapping, so a native Windows error
  // has to translate to the portable condition.
  EXPECT_EQ(again.error, std::errc::file_exists);
  EXPECT_EQ(open_for_read(dir / L"missing").error, std::errc::no_such_file_or_directory);
}

TEST(WinFileOps, CopiedAttributesLeaveReadOnlyOut) {
  velk::testing::TempDir dir;
  const fs::path a = dir / "a", b = dir / "b";
  ASSERT_TRUE(velk::testing::write_file(a, "x"));
  ASSERT_TRUE(velk::testing::write_file(b, "y"));
  // The source carries all three attributes, so the checks below can tell the two that are copied
  // from the one that is left out.
  ASSERT_TRUE(::SetFileAttributesW(a.c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY));
  ASSERT_FALSE(copy_file_attributes(a, b));
  const DWORD got = ::GetFileAttributesW(b.c_str());
  EXPECT_TRUE(got & FILE_ATTRIBUTE_HIDDEN);
  EXPECT_TRUE(got & FILE_ATTRIBUTE_ARCHIVE);
  EXPECT_FALSE(got & FILE_ATTRIBUTE_READONLY);
  // Windows refuses to delete a read-only file, so this removal also depends on the attribute
  // having been left out.
  EXPECT_FALSE(remove_file(b));
  // Clears the read-only attribute so that the source can be deleted with the temporary folder.
  ASSERT_TRUE(::SetFileAttributesW(a.c_str(), FILE_ATTRIBUTE_NORMAL));
  EXPECT_TRUE(copy_file_attributes(dir / "missing", a));
}

TEST(WinFileOps, AppendOnlyAddsAtTheEnd) {
  velk::testing::TempDir dir;
  const fs::path p = dir / L"log.txt";
  // A mode of 0 creates nothing, so the missing file is an error. With 0600 the first pass of the
  // loop creates the file and the second finds it and adds to its end.
  EXPECT_EQ(open_for_append(p, 0).error, std::errc::no_such_file_or_directory);
  for (const char* line : {"a\n", "b\n"}) {
    OpenedFile f = open_for_append(p, 0600);
    ASSERT_TRUE(f.ok()) << f.error.message();
    ASSERT_FALSE(write_all(f.fd.get(), std::string_view(line)));
  }
  EXPECT_EQ(read_through_read_some(p), "a\nb\n");
}

TEST(WinFileOps, ReplaceOverAnExistingTarget) {
  velk::testing::TempDir dir;
  const fs::path target = dir / L"state.json", temp = dir / L"state.json.tmp";
  velk::testing::write_file(target, "old");
  velk::testing::write_file(temp, "new");
  const std::error_code ec = replace_file(temp, target);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(read_through_read_some(target), "new");
  EXPECT_FALSE(fs::exists(temp));
  // A missing source is an error even though the target exists.
  EXPECT_EQ(replace_file(dir / L"nothing", target), std::errc::no_such_file_or_directory);
}

TEST(WinFileOps, PrivateFoldersAndRemoval) {
  velk::testing::TempDir dir;
  const fs::path deep = dir / L"a" / L"b" / L"c";
  // None of the three levels exists yet, so the call has to make the parents as well.
  ASSERT_FALSE(make_private_dir(deep));
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_FALSE(make_private_dir(deep));  // already there
  ASSERT_FALSE(sync_dir(deep));
  const fs::path file = deep / L"f";
  velk::testing::write_file(file, "x");
  // A file in the way gives the same error whether it is the last part of the path or a parent of
  // it.
  EXPECT_EQ(make_private_dir(file), std::errc::not_a_directory);
  EXPECT_EQ(make_private_dir(file / L"below"), std::errc::not_a_directory);
  ASSERT_FALSE(remove_file(file));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(remove_file(file));  // already gone: no error
  // Files made inside a private folder are reachable by their owner.
  OpenedFile f = create_exclusive(deep / L"inside", 0600);
  EXPECT_TRUE(f.ok()) << f.error.message();
}

TEST(WinFileOps, TheSequentialAndDropCacheHintsChangeNoRead) {
  velk::testing::TempDir dir;
  const fs::path p = dir / L"data.bin";
  ASSERT_TRUE(velk::testing::write_file(p, "0123456789"));
  OpenedFile f = open_for_read(p);
  ASSERT_TRUE(f.ok()) << f.error.message();
  advise_sequential(f.fd.get());
  // An invalid descriptor must be tolerated, as the hints return nothing through which a failure
  // could be reported.
  advise_sequential(-1);
  drop_cached_pages(f.fd.get());
  drop_cached_pages(-1);
  std::array<std::uint8_t, 16> buf{};
  std::error_code ec;
  // All 10 bytes arrive from the start of the file, so neither hint moved the position. The buffer
  // holds 16, so the count comes from the file's length.
  ASSERT_EQ(read_some(f.fd.get(), buf, ec), 10) << ec.message();
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + 10), "0123456789");
}

TEST(WinFileOps, ListsKindsAndSizesFromTheListing) {
  velk::testing::TempDir dir;
  ASSERT_TRUE(velk::testing::write_file(dir / L"f.txt", "12345"));
  fs::create_directory(dir / L"sub");
  std::vector<std::pair<std::wstring, std::uint64_t>> seen;
  ASSERT_FALSE(list_folder(dir.path(), ListFolderLink::Refuse, [&](const ListedEntry& e) {
    // A folder's listed size has no fixed value to expect, so 1000 stands in for it in the
    // comparison.
    seen.emplace_back(e.name.wstring(), e.kind == EntryKind::Folder ? 1000 : e.size);
    if (e.kind == EntryKind::Regular) {
      FileInfo info;
      EXPECT_FALSE(stat_path(dir / e.name, info));
      // Ticks are finer than the seconds of FileInfo, so they are divided down before comparing.
      EXPECT_EQ(e.mtime_ticks / kTicksPerSecond, info.mtime) << "the last write from the listing";
    }
    return true;
  }));
  // The listing promises no order here. The exact comparison below also shows that "." and ".."
  // are not reported.
  std::sort(seen.begin(), seen.end());
  const std::vector<std::pair<std::wstring, std::uint64_t>> want = {{L"f.txt", 5}, {L"sub", 1000}};
  EXPECT_EQ(seen, want);
  const auto none = [](const ListedEntry&) { return true; };
  EXPECT_FALSE(list_folder(dir / L"sub", ListFolderLink::Refuse, none)) << "an empty folder lists nothing";
  // A path that names a file cannot be listed; a true error code means that the call failed.
  EXPECT_TRUE(list_folder(dir / L"f.txt", ListFolderLink::Follow, none));
  EXPECT_TRUE(list_folder(dir / L"missing", ListFolderLink::Follow, none));
}

TEST(WinFileOps, ReadsAtAnOffsetOverwritesInPlaceAndStatsByPath) {
  velk::testing::TempDir dir;
  const fs::path p = dir / L"data.bin";
  ASSERT_TRUE(velk::testing::write_file(p, "0123456789"));
  // NoWait has to make no difference for an ordinary file.
  OpenedFile f = open_for_read(p, ReadWait::NoWait);
  ASSERT_TRUE(f.ok()) << f.error.message();
  std::array<std::uint8_t, 4> buf{};
  std::error_code ec;
  ASSERT_EQ(read_at(f.fd.get(), buf, 3, ec), 4) << ec.message();
  EXPECT_EQ(std::string(buf.begin(), buf.end()), "3456");
  // Only "8" and "9" remain from offset 8, so a short count is a normal result.
  EXPECT_EQ(read_at(f.fd.get(), buf, 8, ec), 2);
  EXPECT_EQ(read_at(f.fd.get(), buf, 10, ec), 0);  // at the end
  EXPECT_EQ(read_at(f.fd.get(), buf, 1000, ec), 0);
  // Reading at or past the end gives 0 with no error set, so callers can tell the end of the file
  // from a failure.
  EXPECT_FALSE(ec);
  f.fd.reset();

  OpenedFile w = open_for_overwrite(p);
  ASSERT_TRUE(w.ok()) << w.error.message();
  // Two bytes go over "01" and the other eight stay, which shows that opening for overwrite does
  // not empty the file.
  ASSERT_FALSE(write_all(w.fd.get(), std::string_view("ab")));
  w.fd.reset();
  EXPECT_EQ(velk::testing::read_file(p), "ab23456789");  // not truncated
  EXPECT_EQ(open_for_overwrite(dir / L"missing").error, std::errc::no_such_file_or_directory);

  FileInfo info;
  ASSERT_FALSE(stat_path(p, info));
  EXPECT_EQ(info.size, 10u);
  EXPECT_TRUE(info.regular);
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  // The time is in seconds since the Unix epoch. Two minutes of slack allow for a slow run and for
  // clocks that differ slightly.
  EXPECT_LE(std::llabs(info.mtime - now), 120) << info.mtime << " vs " << now;
  ASSERT_FALSE(stat_path(dir.path(), info));
  // A folder is no error for stat_path; it is only marked as not regular.
  EXPECT_FALSE(info.regular);
  EXPECT_EQ(stat_path(dir / L"missing", info), std::errc::no_such_file_or_directory);
}

// Only a regular file of a volume is opened for reading: a folder or a
// device is refused unread, and on request a link at the path too.
TEST(WinFileOps, RegularOpensRefuseFoldersDevicesAndOnRequestLinks) {
  velk::testing::TempDir dir;
  const fs::path file = dir.path() / L"file";
  velk::testing::write_file(file, "text");
  OpenedFile f = open_regular_for_read(file, LinkAtPath::Refuse);
  ASSERT_TRUE(f.ok()) << f.error.message();
  EXPECT_EQ(read_through_read_some(file), "text");
  EXPECT_EQ(open_regular_for_read(dir.path()).error, std::errc::is_a_directory);
  // Windows opens the null device like a file, so the refusal has to come from checking what kind
  // of object was opened.
  EXPECT_EQ(open_regular_for_read(L"\\\\.\\NUL").error, std::errc::invalid_argument);
  EXPECT_EQ(open_regular_for_read(dir.path() / L"missing").error, std::errc::no_such_file_or_directory);
  FileInfo info;
  ASSERT_FALSE(stat_fd(f.fd.get(), info));
  EXPECT_EQ(info.links, 1u);
  // A hard link adds a second name to the same file, so the count read through the first name
  // rises from 1 to 2.
  ASSERT_FALSE(link_file(file, dir.path() / L"second"));
  ASSERT_FALSE(stat_path(file, info));
  EXPECT_EQ(info.links, 2u);
  std::error_code ec;
  fs::create_symlink(file, dir.path() / L"link", ec);
  // Creating symbolic links needs a privilege or developer mode, so the link checks are skipped
  // where that is not granted. Everything above has run by then.
  if (ec) GTEST_SKIP() << "no file links here: " << ec.message();
  EXPECT_EQ(open_regular_for_read(dir.path() / L"link", LinkAtPath::Refuse).error,
            std::errc::too_many_symbolic_link_levels);
  // Without the second argument a link is followed to its file.
  EXPECT_TRUE(open_regular_for_read(dir.path() / L"link").ok());
}

TEST(WinFileOps, LinksAndRenamesNeverReplace) {
  velk::testing::TempDir dir;
  const fs::path a = dir / L"a", b = dir / L"b", c = dir / L"c";
  ASSERT_TRUE(velk::testing::write_file(a, "first"));
  ASSERT_TRUE(velk::testing::write_file(b, "second"));
  ASSERT_FALSE(link_file(a, c));
  EXPECT_EQ(velk::testing::read_file(c), "first");
  EXPECT_EQ(link_file(b, c), std::errc::file_exists);
  // The refused link must also leave the existing name and its content alone.
  EXPECT_EQ(velk::testing::read_file(c), "first");

  // A plain rename may replace its target; this one has to fail and leave both files in place, as
  // the successful rename of the same source below relies on.
  EXPECT_EQ(rename_no_replace(b, a), std::errc::file_exists);
  EXPECT_EQ(velk::testing::read_file(a), "first");
  const fs::path d = dir / L"d";
  ASSERT_FALSE(rename_no_replace(b, d));
  EXPECT_EQ(velk::testing::read_file(d), "second");
  EXPECT_FALSE(fs::exists(b));
}

TEST(WinFileOps, AnchoredFoldersOpenStepByStepAndActOnWhatWasOpened) {
  velk::testing::TempDir dir;
  const fs::path work = dir / L"work", other = dir / L"other";
  fs::create_directories(work / L"sub");
  fs::create_directories(other);
  ASSERT_TRUE(velk::testing::write_file(work / L"f", "mine"));
  ASSERT_TRUE(velk::testing::write_file(other / L"f", "theirs"));

  OpenedDir d = open_dir_nofollow(work);
  ASSERT_TRUE(d.ok()) << d.error.message();
  fs::path named;
  ASSERT_FALSE(real_path_of(d.dir.fd(), named));
  // Compared as objects, not as text, because the path obtained from a handle may be spelled
  // differently from the one used to open it.
  EXPECT_TRUE(fs::equivalent(named, work)) << named.string();
  EXPECT_EQ(open_dir_nofollow(work / L"f").error, std::errc::not_a_directory);
  EXPECT_EQ(open_dir_nofollow(work / L"missing").error, std::errc::no_such_file_or_directory);
  EXPECT_EQ(open_dir_nofollow(L"relative\\x").error, std::errc::invalid_argument);
  // The path leads back to the same folder, yet any ".." is refused: the walk goes down one name
  // at a time and accepts no step upwards.
  EXPECT_EQ(open_dir_nofollow(work / L".." / L"work").error, std::errc::invalid_argument);
  // Create makes each missing level on the way, here both "new" and "deeper".
  ASSERT_TRUE(open_dir_nofollow(work / L"new" / L"deeper", MissingDirs::Create).ok());
  EXPECT_TRUE(fs::is_directory(work / L"new" / L"deeper"));

  OpenedFile f = open_at_for_read(d.dir, L"f");
  ASSERT_TRUE(f.ok()) << f.error.message();
  ASSERT_FALSE(real_path_of(f.fd.get(), named));
  EXPECT_TRUE(fs::equivalent(named, work / L"f")) << named.string();
  // The identity is read through two handles and by path. All three must agree, because
  // remove_at_if_same relies on it further down.
  FileId id, again;
  ASSERT_FALSE(file_id_of(f.fd.get(), id));
  {
    OpenedFile g = open_for_read(work / L"f");
    ASSERT_TRUE(g.ok());
    ASSERT_FALSE(file_id_of(g.fd.get(), again));
  }
  EXPECT_EQ(id, again);
  // By path: the same identity for the file; a folder's is its handle's.
  FileId by_path, folder, folder_by_path;
  ASSERT_FALSE(file_id_of_path(work / L"f", by_path));
  EXPECT_EQ(by_path, id);
  ASSERT_FALSE(file_id_of(d.dir.fd(), folder));
  ASSERT_FALSE(file_id_of_path(work, folder_by_path));
  EXPECT_EQ(folder_by_path, folder);
  EXPECT_FALSE(folder == id);
  EXPECT_TRUE(file_id_of_path(work / L"missing", by_path));
  // A name given relative to an open folder must be a single component; a separator would reach
  // past the folder that was opened.
  EXPECT_EQ(open_at_for_read(d.dir, L"sub\\f").error, std::errc::invalid_argument);

  OpenedFile created = create_exclusive_at(d.dir, L"new.bin", 0600);
  ASSERT_TRUE(created.ok()) << created.error.message();
  ASSERT_FALSE(write_all(created.fd.get(), std::string_view("made")));
  created.fd.reset();
  EXPECT_EQ(create_exclusive_at(d.dir, L"new.bin", 0600).error, std::errc::file_exists);
  EXPECT_EQ(velk::testing::read_file(work / L"new.bin"), "made");

  // The refusal leaves new.bin in place, so the next line can still rename it.
  EXPECT_EQ(rename_at_no_replace(d.dir, L"new.bin", L"f"), std::errc::file_exists);
  ASSERT_FALSE(rename_at_no_replace(d.dir, L"new.bin", L"renamed.bin"));
  EXPECT_EQ(velk::testing::read_file(work / L"renamed.bin"), "made");
  EXPECT_FALSE(fs::exists(work / L"new.bin"));

  FileId renamed;
  {
    OpenedFile r = open_at_for_read(d.dir, L"renamed.bin");
    ASSERT_TRUE(r.ok());
    ASSERT_FALSE(file_id_of(r.fd.get(), renamed));
  }
  // The identity belongs to renamed.bin, so "f" is not the file the caller means. The removal is
  // cancelled and "f" stays.
  EXPECT_EQ(remove_at_if_same(d.dir, L"f", renamed), std::errc::operation_canceled);
  EXPECT_TRUE(fs::exists(work / L"f"));
  // Windows can keep a deleted file's name until its last handle is closed, so the handle goes
  // first for the checks below to find it gone.
  f.fd.reset();
  ASSERT_FALSE(remove_at_if_same(d.dir, L"f", id));
  EXPECT_FALSE(fs::exists(work / L"f"));
  // The file of the same name in the other folder shows that names are resolved in the opened
  // folder only.
  EXPECT_EQ(velk::testing::read_file(other / L"f"), "theirs");
  // Here a missing name is an error, while remove_at below treats an already removed file as
  // success.
  EXPECT_EQ(remove_at_if_same(d.dir, L"f", id), std::errc::no_such_file_or_directory);
  ASSERT_FALSE(remove_at(d.dir, L"renamed.bin"));
  EXPECT_FALSE(fs::exists(work / L"renamed.bin"));
  EXPECT_FALSE(remove_at(d.dir, L"renamed.bin"));  // already gone
  EXPECT_FALSE(sync_dir(d.dir));
}

TEST(WinFileOps, TheTextOfALinkComesFromItsReparseData) {
  using wintest::link_data;
  const std::wstring docs = L"C:\\Users\\A\\Documents";
  EXPECT_EQ(win::reparse_link_text(link_data(win::kReparseTagMountPoint, docs, docs)), "C:\\Users\\A\\Documents");
  // The print name differs from the substitute name here, so the result shows which one is
  // preferred. A relative target is returned as it stands.
  EXPECT_EQ(win::reparse_link_text(link_data(win::kReparseTagSymlink, docs, L"..\\Documents")), "..\\Documents");
  // Without a print name, the substitute name less its prefix.
  EXPECT_EQ(win::reparse_link_text(link_data(win::kReparseTagSymlink, docs, L"")), "C:\\Users\\A\\Documents");
  // Another kind of reparse point, or names that lie about their place, give nothing.
  EXPECT_EQ(win::reparse_link_text(link_data(0x80000013U, docs, docs)), "");
  std::vector<unsigned char> lying = link_data(win::kReparseTagMountPoint, docs, docs);
  lying.resize(lying.size() - 10);  // the print name runs past the end: the substitute name stands
  EXPECT_EQ(win::reparse_link_text(lying), "C:\\Users\\A\\Documents");
  // Names in a mount point's data begin at byte 16, so 24 bytes leave room for only four UTF-16
  // units.
  lying.resize(24);  // neither name is whole
  EXPECT_EQ(win::reparse_link_text(lying), "");
  // Eight bytes are no more than the common header, so the fields that give the names' places are
  // not there to be read.
  EXPECT_EQ(win::reparse_link_text(std::vector<unsigned char>(8, 0)), "");
}

// What a path names itself: a reparse point is judged by its own data,
// opened with FILE_FLAG_OPEN_REPARSE_POINT, never by what it leads to.
TEST(WinFileOps, EntryInfoJudgesReparsePointsThemselves) {
  velk::testing::TempDir dir;
  const fs::path docs = dir / L"Documents", file = docs / L"report.txt";
  fs::create_directories(docs);
  ASSERT_TRUE(velk::testing::write_file(file, "the user's only copy"));

  EntryInfo info;
  ASSERT_FALSE(entry_info(docs, info));
  EXPECT_EQ(info.kind, EntryKind::Folder);
  ASSERT_FALSE(entry_info(file, info));
  EXPECT_EQ(info.kind, EntryKind::Regular);
  // The text is 20 characters long, one byte each.
  EXPECT_EQ(info.size, 20u);
  EXPECT_EQ(info.names, 1u);
  // A missing path is a successful answer with its own kind, unlike stat_path, which returns an
  // error for it.
  ASSERT_FALSE(entry_info(dir / L"missing", info));
  EXPECT_EQ(info.kind, EntryKind::Missing);

  // A second name of the file: both names count two.
  ASSERT_TRUE(::CreateHardLinkW((dir / L"second.txt").c_str(), file.c_str(), nullptr));
  ASSERT_FALSE(entry_info(dir / L"second.txt", info));
  EXPECT_EQ(info.kind, EntryKind::Regular);
  EXPECT_EQ(info.names, 2u);

  // A junction to the user's folder is a link with its own text, no size of
  // the folder and no look below it.
  const fs::path junction = dir / L"old-stuff";
  // A junction is reparse data set on an existing empty folder, so the folder is made first.
  fs::create_directories(junction);
  if (!wintest::make_junction(junction, docs.wstring())) GTEST_SKIP() << "no junctions here";
  ASSERT_FALSE(entry_info(junction, info));
  EXPECT_EQ(info.kind, EntryKind::Link);
  EXPECT_EQ(fs::path(velk::utf8_path(info.link_target)), docs);
  // Starts with a kind the junction cannot have, so the check fails if the call leaves it unset.
  EntryKind kind = EntryKind::Missing;
  ASSERT_FALSE(entry_kind(junction, kind));
  EXPECT_EQ(kind, EntryKind::Link);
  // The rename that moves it takes the junction, not the folder it names.
  ASSERT_FALSE(rename_no_replace(junction, dir / L"moved-link"));
  ASSERT_FALSE(entry_info(dir / L"moved-link", info));
  EXPECT_EQ(info.kind, EntryKind::Link);
  // The content is read through the real folder, which shows that moving the junction left the
  // folder it names in place.
  EXPECT_EQ(velk::testing::read_file(file), "the user's only copy");
}

TEST(WinFileOps, PrivateFoldersMadeRelativeToAHandleKeepTheTimesTheyAreGiven) {
  velk::testing::TempDir dir;
  const fs::path work = dir / L"work";
  fs::create_directories(work);
  ASSERT_TRUE(velk::testing::write_file(work / L"file", "x"));
  OpenedDir d = open_dir_nofollow(work);
  ASSERT_TRUE(d.ok()) << d.error.message();

  OpenedDir made = make_private_dir_at(d.dir, L"made");
  ASSERT_TRUE(made.ok()) << made.error.message();
  EXPECT_TRUE(fs::is_directory(work / L"made"));
  EXPECT_EQ(made.dir.path(), work / L"made");
  OpenedDir again = make_private_dir_at(d.dir, L"made");
  EXPECT_TRUE(again.ok()) << "an existing folder is used";
  // By default an existing folder is opened and used; Refuse turns the same case into an error,
  // for callers that need a folder of their own making.
  EXPECT_EQ(make_private_dir_at(d.dir, L"made", ExistingDir::Refuse).error, std::errc::file_exists);
  EXPECT_EQ(make_private_dir_at(d.dir, L"file").error, std::errc::not_a_directory);
  // As with files, the name must be a single component.
  EXPECT_EQ(make_private_dir_at(d.dir, L"a\\b").error, std::errc::invalid_argument);
  OpenedDir inner = make_private_dir_at(made.dir, L"inner", ExistingDir::Refuse);
  ASSERT_TRUE(inner.ok()) << inner.error.message();
  EXPECT_TRUE(fs::is_directory(work / L"made" / L"inner"));

  // 2001-09-09T01:46:40.1234567Z, kept to the 100 ns on a file and on a folder.
  const std::int64_t when = 1'000'000'000LL * kTicksPerSecond + 1'234'567;
  OpenedFile f = create_exclusive_at(inner.dir, L"copy", 0600);
  ASSERT_TRUE(f.ok());
  ASSERT_FALSE(write_all(f.fd.get(), std::string_view("bytes")));
  // Set after the content, because a write updates the modification time.
  ASSERT_FALSE(set_modified_ticks(f.fd.get(), when));
  std::int64_t read_back = 0;
  ASSERT_FALSE(modified_ticks_of(f.fd.get(), read_back));
  EXPECT_EQ(read_back, when);
  f.fd.reset();
  // Read again by path after the handle is closed, to show that closing did not replace the time
  // that was set.
  ASSERT_FALSE(modified_ticks_of_entry(work / L"made" / L"inner" / L"copy", read_back));
  EXPECT_EQ(read_back, when);
  // The folder gets a time one second earlier than the file's, so the two cannot be mixed up. It
  // is set after "inner" was made, since a new entry changes the folder's own time.
  ASSERT_FALSE(set_modified_ticks(made.dir.fd(), when - kTicksPerSecond));
  ASSERT_FALSE(modified_ticks_of_entry(work / L"made", read_back));
  EXPECT_EQ(read_back, when - kTicksPerSecond);
  EXPECT_TRUE(modified_ticks_of_entry(work / L"missing", read_back));

  std::error_code ec;
  // The link's target is never created, so the refusal below has to come from the link itself.
  // Without the right to make links only this check is left out and the test goes on.
  fs::create_directory_symlink(dir / L"made-target", work / L"link", ec);
  if (!ec) {
    EXPECT_EQ(make_private_dir_at(d.dir, L"link").error, std::errc::too_many_symbolic_link_levels);
  }

  // Made in the folder that was opened, even once its name leads elsewhere.
  // (wine keeps a folder handle by its path, so a rename breaks it there.)
  if (wintest::under_wine()) GTEST_SKIP() << "wine loses a folder handle whose folder is renamed";
  fs::rename(work / L"made", dir / L"moved");
  // A new folder takes the old name. If the next call went by path instead of by handle, "later"
  // would land here.
  fs::create_directories(work / L"made");
  OpenedDir later = make_private_dir_at(made.dir, L"later");
  ASSERT_TRUE(later.ok()) << later.error.message();
  EXPECT_TRUE(fs::is_directory(dir / L"moved" / L"later"));
  EXPECT_FALSE(fs::exists(work / L"made" / L"later"));
}

TEST(WinFileOps, AnchoredFoldersRefuseLinksOnTheWay) {
  velk::testing::TempDir dir;
  const fs::path real = dir / L"real", link = dir / L"link";
  fs::create_directories(real);
  ASSERT_TRUE(velk::testing::write_file(real / L"f", "x"));
  std::error_code ec;
  fs::create_directory_symlink(real, link, ec);
  if (ec) GTEST_SKIP() << "no directory links here: " << ec.message();
  EXPECT_EQ(open_dir_nofollow(link).error, std::errc::too_many_symbolic_link_levels);
  // The link is refused as a step on the way too, and before anything is created: the next line
  // checks that nothing appeared behind it.
  EXPECT_EQ(open_dir_nofollow(link / L"inner", MissingDirs::Create).error, std::errc::too_many_symbolic_link_levels);
  EXPECT_FALSE(fs::exists(real / L"inner"));
  // The long form of the path is refused the same way.
  EXPECT_EQ(open_dir_nofollow(fs::path(L"\\\\?\\" + link.wstring())).error, std::errc::too_many_symbolic_link_levels);
}

// The long form canonical_path gives opens the same folder step by step, a
// non-ASCII name inside it included.
TEST(WinFileOps, AnchoredFoldersOpenTheLongFormOfAPath) {
  velk::testing::TempDir dir;
  const fs::path work = dir / L"work";
  // One accented letter and one character outside Latin-1, so a conversion through a narrow
  // character set would not go unnoticed.
  const fs::path name = L"Jos\u00e9-\u20ac.txt";
  fs::create_directories(work);
  ASSERT_TRUE(velk::testing::write_file(work / name, "mine"));
  fs::path long_form;
  ASSERT_FALSE(canonical_path(work, long_form));
  // The long form starts with a prefix that is no folder name, so the walk has to start at the
  // drive behind it.
  ASSERT_TRUE(long_form.wstring().starts_with(L"\\\\?\\")) << long_form;

  OpenedDir d = open_dir_nofollow(long_form);
  ASSERT_TRUE(d.ok()) << d.error.message();
  FileId opened, by_path;
  ASSERT_FALSE(file_id_of(d.dir.fd(), opened));
  ASSERT_FALSE(file_id_of_path(work, by_path));
  // Equal identities show that both spellings lead to the same folder, without comparing their
  // text.
  EXPECT_EQ(opened, by_path);
  OpenedFile f = open_at_for_read(d.dir, name);
  ASSERT_TRUE(f.ok()) << f.error.message();
  f.fd.reset();
  EXPECT_EQ(open_dir_nofollow(long_form / L"missing").error, std::errc::no_such_file_or_directory);
  EXPECT_TRUE(open_dir_nofollow(long_form / L"deeper", MissingDirs::Create).ok());
  EXPECT_TRUE(fs::is_directory(work / L"deeper"));
}

TEST(WinFileOps, CloneIsAnIndependentCopyAndNeverReplaces) {
  velk::testing::TempDir dir;
  const fs::path a = dir / L"a", b = dir / L"b";
  ASSERT_TRUE(velk::testing::write_file(a, "live content"));
  ASSERT_FALSE(clone_to_new_file(a, b));
  {
    // The source is changed in place on purpose: if the clone were only a second name of the same
    // file, it would change too. Replacing the source with a new file would hide that.
    OpenedFile w = open_for_overwrite(a);
    ASSERT_TRUE(w.ok());
    ASSERT_FALSE(write_all(w.fd.get(), std::string_view("LIVE")));
  }
  EXPECT_EQ(velk::testing::read_file(a), "LIVE content");
  EXPECT_EQ(velk::testing::read_file(b), "live content");
  EXPECT_EQ(clone_to_new_file(a, b), std::errc::file_exists);
  EXPECT_TRUE(clone_to_new_file(dir / L"missing", dir / L"c"));
}

// A file made in a private folder of this user is written by no one else.
TEST(WinFileOps, AFileInAPrivateFolderIsWrittenOnlyByItsOwner) {
  velk::testing::TempDir dir;
  ASSERT_FALSE(make_private_dir(dir / L"private"));
  const fs::path f = dir / L"private" / L"status.json";
  ASSERT_TRUE(velk::testing::write_file(f, "{}"));
  OpenedFile r = open_for_read(f);
  ASSERT_TRUE(r.ok());
  bool trusted = false;
  ASSERT_FALSE(written_only_by_owner_or_admin(r.fd.get(), trusted));
  EXPECT_TRUE(trusted);
  // The answer is still true from the call above, so this also shows that a failure resets it to
  // false. A caller that overlooks the error then sees the cautious answer.
  EXPECT_TRUE(written_only_by_owner_or_admin(-1, trusted));
  EXPECT_FALSE(trusted);
}

TEST(WinFileSpace, AnswersTheVolumeOfAFolder) {
  velk::testing::TempDir dir;
  std::uint64_t free = 0;
  ASSERT_FALSE(file_space().free_bytes(dir.path(), free));
  EXPECT_GT(free, 0u);
  // A missing folder is an error; the call does not fall back to the nearest parent that exists.
  EXPECT_TRUE(file_space().free_bytes(dir / L"missing" / L"deeper", free));
}

TEST(WinFileOps, CanonicalPathIsTheFinalLongPathOfTheOpenedObject) {
  velk::testing::TempDir dir;
  ASSERT_TRUE(velk::testing::write_file(dir / "sub" / "f.txt", "x"));
  fs::path out;
  // The ".." is resolved, so the result names the file by its direct path.
  ASSERT_FALSE(canonical_path(dir / "sub" / ".." / "sub" / "f.txt", out));
  EXPECT_TRUE(out.wstring().starts_with(L"\\\\?\\")) << out;
  EXPECT_TRUE(out.wstring().ends_with(L"\\sub\\f.txt")) << out;
  fs::path folder;
  ASSERT_FALSE(canonical_path(dir / "sub", folder));
  // Compared as plain paths, because both results come in the same final form.
  EXPECT_EQ(out.parent_path(), folder);
  EXPECT_TRUE(canonical_path(dir / "missing", out));
}

TEST(WinFileOps, FileIdOfPathNamesFilesAndFolders) {
  velk::testing::TempDir dir;
  ASSERT_TRUE(velk::testing::write_file(dir / "sub" / "f.txt", "x"));
  FileId folder, again, file;
  ASSERT_FALSE(file_id_of_path(dir / "sub", folder));
  // A second spelling of the same folder has to give the same identity.
  ASSERT_FALSE(file_id_of_path(dir / "sub" / ".." / "sub", again));
  ASSERT_FALSE(file_id_of_path(dir / "sub" / "f.txt", file));
  EXPECT_EQ(folder, again);
  EXPECT_FALSE(folder == file);
  EXPECT_TRUE(file_id_of_path(dir / "missing", file));
}

TEST(WinFileOps, CopyKeepingAttributesAndReplaceAt) {
  velk::testing::TempDir dir;
  const fs::path a = dir / "a", b = dir / "b";
  ASSERT_TRUE(velk::testing::write_file(a, "content"));
  ASSERT_TRUE(::SetFileAttributesW(a.c_str(), FILE_ATTRIBUTE_HIDDEN));
  ASSERT_FALSE(copy_file_keeping_attributes(a, b));
  EXPECT_TRUE(::GetFileAttributesW(b.c_str()) & FILE_ATTRIBUTE_HIDDEN);
  // The second copy is refused because the target now exists.
  EXPECT_EQ(copy_file_keeping_attributes(a, b), std::errc::file_exists);
  // Starts as true, so the false expected below has to be written by the call.
  bool clones = true;
  ASSERT_FALSE(clones_into(a, dir.path(), clones));
  EXPECT_FALSE(clones);

  ASSERT_TRUE(velk::testing::write_file(dir / "tmp", "new"));
  ASSERT_TRUE(velk::testing::write_file(dir / "target", "old"));
  OpenedDir d = open_dir_nofollow(dir.path());
  ASSERT_TRUE(d.ok()) << d.error.message();
  // Unlike rename_at_no_replace, this takes the place of an existing target. Both names are
  // resolved in the opened folder.
  const std::error_code replaced = replace_at(d.dir, "tmp", "target");
  ASSERT_FALSE(replaced) << replaced.message();
  EXPECT_EQ(velk::testing::read_file(dir / "target"), "new");
  EXPECT_FALSE(fs::exists(dir / "tmp"));
}

}  // namespace
}  // namespace velk::platform
