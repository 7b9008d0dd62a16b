// The snapshot trap: what a freeze copies and lists, its limits, that a
// frozen copy keeps its content when the live file changes, and the digest.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <set>

#include "fault_injector.h"
#include "protection/realtime/snapshot_trap/snapshot_trap.h"
#include "support/hash.h"
#include "velk/base/scoped_override.h"
#include "velk/testing/files.h"
#include "velk/testing/temp_dir.h"

namespace velk::realtime {
namespace {

namespace fs = std::filesystem;
using velk::testing::read_file;
using velk::testing::TempDir;
using velk::testing::write_file;

// Written out instead of computed, so the line of the empty file is checked against a fixed value
// and not against the project's own hash code.
constexpr char kEmptySha[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Holds everything one freeze reports, including the lines and count it reached before an error.
struct Freeze {
  std::vector<std::string> lines;
  std::uint64_t counter = 0;
  std::error_code error;
};

// Creates the destination first, since the freeze expects it to exist, and starts with a zero
// count and depth as a top-level call must.
Freeze freeze(const fs::path& from, const fs::path& to, const std::string& relative = "") {
  Freeze f;
  fs::create_directories(to);
  f.error = snapshot_trap_freeze(from, to, relative, f.lines, f.counter, 0);
  return f;
}

TEST(SnapshotTrap, FreezesFilesAndFoldersAndPassesOverLinks) {
  TempDir src, dst;
  write_file(src / "a.txt", "alpha");
  write_file(src / "reports" / "q1" / "summary.txt", "q1 summary");
  write_file(src / "empty.bin", "");
  // This folder lies beside the source, not in it, so its file could reach the copy only if the
  // walk followed link-to-folder.
  write_file(src.path().parent_path() / (src.path().filename().string() + "-outside") / "secret.txt", "outside");
  fs::create_symlink(src / "a.txt", src / "link-to-file");
  fs::create_directory_symlink(src.path().parent_path() / (src.path().filename().string() + "-outside"),
                               src / "link-to-folder");
  ASSERT_EQ(::mkfifo((src / "pipe").c_str(), 0600), 0);

  const Freeze f = freeze(src.path(), dst.path(), "docs");
  // Removed before the assertions, because a failing ASSERT returns from the test at once and
  // would leave the folder behind.
  fs::remove_all(src.path().parent_path() / (src.path().filename().string() + "-outside"));
  ASSERT_FALSE(f.error) << f.error.message();
  // The three are a.txt, summary.txt and empty.bin; folders, links and the pipe do not count.
  EXPECT_EQ(f.counter, 3u);
  // Compared as a set, so the test does not depend on the order in which the walk lists a folder.
  const std::set<std::string> lines(f.lines.begin(), f.lines.end());
  EXPECT_EQ(lines, (std::set<std::string>{sha256_hex("alpha") + "  docs/a.txt",
                                          sha256_hex("q1 summary") + "  docs/reports/q1/summary.txt",
                                          std::string(kEmptySha) + "  docs/empty.bin"}));
  EXPECT_EQ(read_file(dst / "reports" / "q1" / "summary.txt"), "q1 summary");
  for (const char* absent : {"link-to-file", "link-to-folder", "pipe"}) {
    // symlink_status looks at the entry itself, so even a copied link whose target is gone would
    // be noticed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dst / absent))) << absent;
  }
}

TEST(SnapshotTrap, AFrozenCopyKeepsItsContentWhenTheLiveFileChangesInPlace) {
  TempDir src, dst;
  write_file(src / "thesis.docx", "the original words");
  const Freeze f = freeze(src.path(), dst.path());
  ASSERT_FALSE(f.error);
  ASSERT_EQ(f.lines.size(), 1u);
  // Encrypted in place: same file, same length, new bytes.
  {
    // Opening for both input and output keeps the existing file instead of truncating it, and the
    // 18 bytes cover "the original words" exactly. The inner scope closes the stream, which
    // flushes it before the file is read back.
    std::fstream live(src / "thesis.docx", std::ios::in | std::ios::out | std::ios::binary);
    live.write("XXXXXXXXXXXXXXXXXX", 18);
  }
  ASSERT_EQ(read_file(src / "thesis.docx"), "XXXXXXXXXXXXXXXXXX");
  EXPECT_EQ(read_file(dst / "thesis.docx"), "the original words");
  auto digest = file_sha256_hex(dst / "thesis.docx");
  ASSERT_TRUE(digest);
  // With an empty `relative` the manifest path is the bare file name. Hashing the copy again must
  // still give the digest listed at freeze time.
  EXPECT_EQ(*digest + "  thesis.docx", f.lines[0]);
  struct stat live {}, frozen {};
  ASSERT_EQ(::stat((src / "thesis.docx").c_str(), &live), 0);
  ASSERT_EQ(::stat((dst / "thesis.docx").c_str(), &frozen), 0);
  // A different inode and a link count of one show that the copy is not a hard link to the live
  // file.
  EXPECT_NE(live.st_ino, frozen.st_ino);
  EXPECT_EQ(frozen.st_nlink, 1u);
}

TEST(SnapshotTrap, StopsAfterThe501stFile) {
  TempDir src, dst;
  // Neither folder reaches the limit alone. Whichever is walked first gives 300 files and the
  // other 201, so the count has to run across folders.
  for (int i = 0; i < 300; ++i) write_file(src / "one" / ("f" + std::to_string(i)), "x");
  for (int i = 0; i < 300; ++i) write_file(src / "two" / ("g" + std::to_string(i)), "y");
  const Freeze f = freeze(src.path(), dst.path());
  ASSERT_FALSE(f.error);
  EXPECT_EQ(f.lines.size(), 501u);
  EXPECT_EQ(f.counter, 501u);
  // Counts the files on disk as well, so a copy made without a manifest line would show up.
  std::size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(dst.path())) files += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 501u);
}

TEST(SnapshotTrap, WalksSixLevelsBelowTheStart) {
  TempDir src, dst;
  fs::path level = src.path();
  std::string rel;
  for (int depth = 0; depth <= 8; ++depth) {
    // Each file holds its own depth as text, so its digest tells which level it came from. Nine
    // files are written, at depths 0 to 8.
    write_file(level / "f.txt", std::to_string(depth));
    level /= "d" + std::to_string(depth + 1);
  }
  const Freeze f = freeze(src.path(), dst.path());
  ASSERT_FALSE(f.error);
  EXPECT_EQ(f.lines.size(), 7u);  // the start folder and six levels below it
  const fs::path seventh = dst / "d1/d2/d3/d4/d5/d6/d7";
  // The folder d7 is itself an entry of the last level walked, so it is created, but the walk does
  // not go into it and its f.txt is not copied.
  EXPECT_TRUE(fs::is_directory(seventh));
  EXPECT_TRUE(fs::is_empty(seventh));
  EXPECT_TRUE(std::count(f.lines.begin(), f.lines.end(), sha256_hex("6") + "  d1/d2/d3/d4/d5/d6/f.txt"));
}

TEST(SnapshotTrap, TheFirstFailureEndsTheFreezeAndKeepsEarlierLines) {
  TempDir src, dst;
  write_file(src / "one" / "a", "a");
  write_file(src / "two" / "b", "b");
  platform::testing::FaultInjector faults;
  // Fails the second copy. Either folder may be walked first, so the test checks that one line was
  // kept and not which one.
  faults.fail_nth(platform::FileOp::Copy, 2, std::make_error_code(std::errc::no_space_on_device));
  ScopedOverride<platform::FileOpFaults> use(faults);
  const Freeze f = freeze(src.path(), dst.path());
  EXPECT_EQ(f.error, std::make_error_code(std::errc::no_space_on_device));
  EXPECT_EQ(f.lines.size(), 1u);
  // An existing file where a frozen copy belongs is never replaced.
  TempDir again;
  // Puts a file where the copy of one/a has to go; the freeze must report file_exists and leave
  // the old content alone.
  write_file(again / "one" / "a", "old");
  const Freeze g = freeze(src.path(), again.path());
  EXPECT_EQ(g.error, std::make_error_code(std::errc::file_exists));
  EXPECT_EQ(read_file(again / "one" / "a"), "old");
}

TEST(SnapshotTrap, DigestAndHex) {
  TempDir dir;
  std::string big;
  // The text is 10 + 180 + 2,700 + 16,000 = 18,890 bytes long, so at least three reads are needed
  // and the length is no multiple of the buffer size.
  for (int i = 0; i < 5000; ++i) big += std::to_string(i);  // spans several 8 KiB reads
  write_file(dir / "big", big);
  EXPECT_EQ(file_sha256_hex(dir / "big").value(), sha256_hex(big));
  auto missing = file_sha256_hex(dir / "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::make_error_code(std::errc::no_such_file_or_directory));
  // The outer bytes check both ends of the output: 0xAB must come out in lower case, and 0x0F must
  // keep its leading zero. The 30 zero bytes between them give 60 characters.
  std::array<std::uint8_t, 32> d{};
  d[0] = 0xAB;
  d[31] = 0x0F;
  EXPECT_EQ(hex_lower_32(d), "ab" + std::string(60, '0') + "0f");
  // Compares the whole text, which fixes the field names and their order as RecordShape lists
  // them.
  EXPECT_EQ(json::encode(vss_snapshot_capability()),
            "{\"statement\":\"Windows VSS CreateSnapshots + ACL lock against vssadmin/wmic delete \u2014 scaffolding "
            "only until COM/VSS privilege path is wired (honest-absent).\",\"platform\":\"windows\",\"backend\":"
            "\"vss-acl-scaffold\",\"available\":false}");
}

}  // namespace
}  // namespace velk::realtime
