/*
 * Checks that path_within compares paths by whole components as plain text and that canonical_path
 * follows links and dots on a real temporary tree. The first needs no files on disk; the second
 * builds its own.
 */
#include "support/path_within.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "velk/testing/files.h"
#include "velk/testing/temp_dir.h"

namespace {

// A folder contains itself, and a trailing slash changes nothing. "/qq/set" begins with the text
// "/q", yet its first component is "qq", so it is outside.
TEST(PathWithin, ComparesWholeComponents) {
  struct Case {
    const char* path;
    const char* folder;
    bool within;
  } cases[] = {
      {"/q/set/a", "/q", true},   {"/q", "/q", true},        {"/q", "/q/", true},
      {"/q/set", "/q/", true},    {"/qq/set", "/q", false},  {"/", "/q", false},
      {"/q", "/q/set", false},    {"q/a", "/q", false},
  };
  for (const auto& c : cases) EXPECT_EQ(velk::path_within(c.path, c.folder), c.within) << c.path << " in " << c.folder;
}

// Links and ".." are resolved; what does not exist has no canonical form.
TEST(PathWithin, CanonicalPathResolvesWhatExists) {
  namespace fs = std::filesystem;
  velk::testing::TempDir dir;
  // The temporary folder may itself be reached through a link, so the expected paths start from
  // its resolved form.
  const fs::path real = fs::canonical(dir.path());
  fs::create_directories(real / "a/b");
  velk::testing::write_file(real / "a/b/f.txt", "x");
  fs::create_directory_symlink(real / "a/b", real / "link");
  EXPECT_EQ(velk::canonical_path(real / "link/f.txt"), real / "a/b/f.txt");
  EXPECT_EQ(velk::canonical_path(real / "a/b/../b/./f.txt"), real / "a/b/f.txt");
  EXPECT_EQ(velk::canonical_path(real / "a/missing.txt"), std::nullopt);
  EXPECT_EQ(velk::canonical_path(""), std::nullopt);
}

}  // namespace
