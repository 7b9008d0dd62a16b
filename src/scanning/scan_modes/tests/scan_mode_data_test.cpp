/*
 * Checks how remove_scan_mode_data clears up schedule files on disk. Each test lays out files
 * under a temporary root, calls the function, then compares the returned message and looks at what
 * is left. The fixture points both LOCALAPPDATA and the platform's known folders into that root,
 * so the calls work on the test's own tree. The message is compared as a whole, so a change of
 * wording fails here.
 */
#include "scanning/scan_modes/scan_mode_data.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "fake_folders.h"
#include "velk/testing/files.h"
#include "velk/testing/scoped_env.h"
#include "velk/testing/temp_dir.h"

namespace velk {
namespace {

namespace fs = std::filesystem;

class RemoveScanModeDataTest : public ::testing::Test {
 protected:
  RemoveScanModeDataTest()
      : folders_(root_), use_(folders_), local_env_("LOCALAPPDATA", (root_ / "LocalAppData").string()) {}

  fs::path local() const { return folders_.get(platform::KnownFolder::LocalAppData); }
  fs::path folder() const { return local() / "VELK" / "scan-modes"; }
  static void touch(const fs::path& p) { velk::testing::write_file(p, "{}"); }

  // Members are built in this order and destroyed in reverse: folders_ needs root_, which needs
  // dir_, and the overrides end before the fake folders and the directory they refer to.
  velk::testing::TempDir dir_;
  const fs::path root_ = dir_.path();
  platform::testing::FakeFolders folders_;
  platform::ScopedOverride<platform::Folders> use_;
  velk::testing::ScopedEnv local_env_;
};

TEST_F(RemoveScanModeDataTest, RemovesScheduleFilesAndEmptyFolders) {
  touch(local() / "OSTEL" / "scan-mode-schedule.json");
  touch(local() / "OSTEL" / "scan-mode-schedule.json.tmp");
  touch(folder() / "scan-mode-schedule.json");
  touch(folder() / "scan-mode-schedule.json.tmp");
  // The message names only the scan-modes folder, although the files under OSTEL are removed as
  // well.
  EXPECT_EQ(remove_scan_mode_data(), "removed " + folder().string());
  EXPECT_FALSE(fs::exists(local() / "OSTEL" / "scan-mode-schedule.json"));
  EXPECT_FALSE(fs::exists(local() / "OSTEL" / "scan-mode-schedule.json.tmp"));
  EXPECT_FALSE(fs::exists(local() / "VELK"));  // empty afterwards, so removed too
}

TEST_F(RemoveScanModeDataTest, WithoutLocalAppDataThePerUserDataFolderIsTheBase) {
  // Taken before the fake folder is changed below, because folder() asks folders_ again on each
  // call.
  const fs::path from_variable = folder();
  // Two spaces: a blank value has to count as no value.
  velk::testing::ScopedEnv blank("LOCALAPPDATA", "  ");
  folders_.set(platform::KnownFolder::LocalAppData, root_ / "per-user");
  const fs::path per_user = root_ / "per-user" / "VELK" / "scan-modes";
  touch(per_user / "scan-mode-schedule.json");
  touch(from_variable / "scan-mode-schedule.json");
  // A decoy in the temporary folder, which must not serve as a fallback base.
  touch(folders_.get(platform::KnownFolder::Temp) / "VELK" / "scan-modes" / "scan-mode-schedule.json");
  EXPECT_EQ(remove_scan_mode_data(), "removed " + per_user.string());
  EXPECT_TRUE(fs::exists(from_variable / "scan-mode-schedule.json"));
  EXPECT_TRUE(fs::exists(folders_.get(platform::KnownFolder::Temp) / "VELK" / "scan-modes" / "scan-mode-schedule.json"));
}

TEST_F(RemoveScanModeDataTest, MissingFolder) {
  EXPECT_EQ(remove_scan_mode_data(), "no scan-mode data at " + folder().string());
}

TEST_F(RemoveScanModeDataTest, OtherFilesKeepTheFolderAndTheVelkFolder) {
  touch(folder() / "scan-mode-schedule.json");
  touch(folder() / "keep.txt");
  // The schedule file goes first; removing the folder then fails on keep.txt, and the system's
  // error text ends the message.
  EXPECT_EQ(remove_scan_mode_data(), "could not remove " + folder().string() + ": Directory not empty");
  EXPECT_TRUE(fs::exists(folder() / "keep.txt"));
  EXPECT_FALSE(fs::exists(folder() / "scan-mode-schedule.json"));
  EXPECT_TRUE(fs::exists(local() / "VELK"));
}

TEST_F(RemoveScanModeDataTest, LinksAndFilesAreLeftInPlace) {
  const fs::path target = root_ / "elsewhere";
  touch(target / "scan-mode-schedule.json");
  fs::create_directories(folder().parent_path());
  fs::create_directory_symlink(target, folder());
  EXPECT_EQ(remove_scan_mode_data(), folder().string() + " is not a plain folder; left in place");
  EXPECT_TRUE(fs::exists(target / "scan-mode-schedule.json"));  // nothing deleted through the link

  // Removes the link itself, not its target, which frees the name for the plain file.
  fs::remove(folder());
  touch(folder());  // a plain file by that name
  EXPECT_EQ(remove_scan_mode_data(), folder().string() + " is not a plain folder; left in place");
  EXPECT_TRUE(fs::is_regular_file(folder()));
}

}  // namespace
}  // namespace velk
