/*
 * Runs tables of path spellings through the folder checks and compares the answers. Checks that
 * work on the text of a path get names that need not exist here. The two watch root checks ask for
 * an existing folder first, so their tests build one in a temporary directory and point
 * USERPROFILE at a home folder inside it. The last test swaps in a fake process table and looks up
 * ids in it.
 */
#include "protection/resident/watch_roots.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "fake_process_table.h"
#include "velk/testing/files.h"
#include "velk/testing/scoped_env.h"
#include "velk/testing/temp_dir.h"

namespace velk {
namespace {

namespace fs = std::filesystem;

// The third path loses two stacked "\\?\" prefixes and two trailing separators. "/" becomes "\"
// and is then stripped as a trailing separator, which leaves an empty key. The byte 0xFF is not
// valid UTF-8 and comes out as U+FFFD, the bytes EF BF BD.
TEST(FolderKey, FoldsSlashesCasePrefixesAndTrailingSeparators) {
  struct Case {
    std::string path, key;
  };
  const Case cases[] = {
      {"C:/Windows/", "c:\\windows"},
      {"\\\\?\\C:\\WINDOWS", "c:\\windows"},
      {"\\\\?\\\\\\?\\C:\\Windows\\\\", "c:\\windows"},
      {"c:/program files (x86)/", "c:\\program files (x86)"},
      {"D:\\", "d:"},
      {"/", ""},
      {"C:\\ÄRGER", "c:\\ärger"},
      {"/home/\xff", "\\home\\\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) EXPECT_EQ(folder_key(c.path), c.key) << c.path;
}

// "D:\.\.." has no normal component and so counts as a root, but its key is longer than two
// characters, so it is not acceptable. A share is a root because server and share both belong to
// the prefix.
TEST(DriveRoots, AreJudgedAsText) {
  struct Case {
    std::string path;
    bool root, acceptable;
  };
  const Case cases[] = {
      {"D:\\", true, true},   {"d:", true, true},          {"\\\\?\\E:\\", true, true},
      {"C:\\", true, false},  {"c:/", true, false},        {"/", true, false},
      {"D:\\.\\..", true, false}, {"\\\\srv\\share\\", true, false}, {"D:\\Data", false, false},
      {"/home", false, false}, {"C:\\Windows", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_drive_root(c.path), c.root) << c.path;
    EXPECT_EQ(is_acceptable_drive_root(c.path), c.acceptable) << c.path;
  }
}

// "C:\Windows2" and "/usr2" pass because whole components are compared, not leading characters.
TEST(SafeToMark, RefusesRootsAndTheProtectedLocations) {
  velk::testing::TempDir dir;
  struct Case {
    std::string path;
    bool safe;
  };
  const Case cases[] = {
      {"C:\\Windows", false},
      {"\\\\?\\C:\\Windows", false},
      {"C:\\Windows\\Temp", false},
      {"c:\\windows\\temp", false},
      {"C:/Program Files/Common Files", false},
      {"C:\\Program Files (x86)", false},
      {"C:\\", false},
      {"D:\\", false},
      {"/", false},
      {"/usr/local/share", false},
      {"/etc", false},
      {"/Library/Caches", false},
      {"D:\\Data", true},
      {"C:\\Windows2", true},
      {"C:\\Users\\a\\Downloads", true},
      {"/usr2", true},
      {dir.path().string(), true},
  };
  for (const Case& c : cases) EXPECT_EQ(is_safe_to_mark(c.path), c.safe) << c.path;
}

class WatchRootTest : public ::testing::Test {
 protected:
  WatchRootTest() {
    fs::create_directories(home_ / "Downloads");
    env_.set("USERPROFILE", home_.string());
    velk::testing::write_file(home_ / "file.txt", "x");
  }
  velk::testing::TempDir dir_;
  // Reads dir_, which must therefore stay declared above it.
  fs::path home_ = dir_.path() / "home";
  velk::testing::ScopedEnv env_;
};

TEST_F(WatchRootTest, TheTwoRootChecks) {
  struct Case {
    fs::path path;
    bool markable, resident;
  };
  const Case cases[] = {
      {home_, true, false},
      {home_ / "." / "Downloads" / "..", true, false},  // the home folder by another name
      {home_ / "Downloads", true, true},
      {home_ / "file.txt", false, false},
      {home_ / "missing", false, false},
      {"/", false, false},
      {"/usr", false, false},
      {"/etc", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_markable_watch_root(c.path), c.markable) << c.path;
    EXPECT_EQ(is_safe_resident_root(c.path), c.resident) << c.path;
  }
  EXPECT_TRUE(is_home_folder(home_ / "Downloads" / ".."));
  // With both variables gone no home folder is known, so the resident check has no reason left to
  // refuse the same folder.
  env_.unset("USERPROFILE");
  env_.unset("HOME");
  EXPECT_FALSE(is_home_folder(home_));
  EXPECT_TRUE(is_safe_resident_root(home_));
}

TEST_F(WatchRootTest, WindowsSystemFoldersAreRefusedByTheirKey) {
  // Folders with Windows names made here, reached relative to the current
  // folder so that they exist.
  const fs::path cwd = fs::current_path();
  // The names below are relative and exist only from this folder, so the answers are stored before
  // the old one is restored.
  fs::current_path(dir_.path());
  fs::create_directories("C:\\Windows\\Temp");
  fs::create_directories("c:/program files (x86)");
  fs::create_directories("C:\\Users\\a\\Downloads");
  const bool temp_markable = is_markable_watch_root("C:\\Windows\\Temp");
  const bool x86_markable = is_markable_watch_root("c:/program files (x86)/");
  const bool x86_resident = is_safe_resident_root("c:/program files (x86)/");
  const bool user_markable = is_markable_watch_root("C:\\Users\\a\\Downloads");
  fs::current_path(cwd);
  EXPECT_FALSE(temp_markable);
  EXPECT_FALSE(x86_markable);
  EXPECT_FALSE(x86_resident);
  EXPECT_TRUE(user_markable);
}

// Each question takes a new snapshot, so removing entry 31 changes the next answer.
TEST(ProcessExists, AsksAFreshListExceptForIdZero) {
  platform::testing::FakeProcessTable table;
  platform::ScopedOverride<platform::ProcessTable> use(table);
  platform::ProcessEntry e;
  e.pid = 31;
  e.name = "ostel";
  table.put(e);
  EXPECT_FALSE(process_exists(0));
  EXPECT_TRUE(table.asked().empty());
  EXPECT_TRUE(process_exists(31));
  EXPECT_FALSE(process_exists(32));
  table.remove(31);
  EXPECT_FALSE(process_exists(31));
}

}  // namespace
}  // namespace velk
