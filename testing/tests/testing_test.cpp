// The testing library's own checks that hold on every build.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "velk/testing/files.h"
#include "velk/testing/samples.h"
#include "velk/testing/scoped_env.h"
#include "velk/testing/temp_dir.h"

namespace velk::testing {
namespace {

namespace fs = std::filesystem;

TEST(TempDir, FreshPrivateFolderRemovedWithItsContent) {
  fs::path kept;
  {
    TempDir a, b;
    EXPECT_NE(a.path(), b.path());
    EXPECT_TRUE(fs::is_directory(a.path()));
    EXPECT_TRUE(fs::is_empty(a.path()));
    // Appending "x" and taking the parent removes a trailing slash: "/tmp/" and "/tmp" both become
    // "/tmp".
    EXPECT_EQ(a.path().parent_path(), (fs::temp_directory_path() / "x").parent_path());
    EXPECT_EQ(a / "x", a.path() / "x");
#ifndef _WIN32
    EXPECT_EQ(mode_of(a.path()), 0700u);
#endif
    // Nested content shows that the removal goes all the way down.
    fs::create_directories(a / "deep" / "er");
    ASSERT_TRUE(write_file(a / "deep" / "er" / "f", "x"));
    kept = a.path();
  }
  EXPECT_FALSE(fs::exists(kept));
}

TEST(TempDir, ModeOfMissingIsAllOnes) {
  TempDir dir;
  EXPECT_EQ(mode_of(dir / "missing"), 0xffffffffu);
#ifndef _WIN32
  ASSERT_TRUE(write_file(dir / "f", "x"));
  fs::permissions(dir / "f", fs::perms(0640), fs::perm_options::replace);
  EXPECT_EQ(mode_of(dir / "f"), 0640u);
  fs::create_symlink(dir / "f", dir / "link");
  EXPECT_EQ(mode_of(dir / "link"), 0777u);  // the link itself
#endif
}

// Undoing the newest change first takes the first variable from "two" to "one" to unset. Oldest
// first would leave it at "one".
TEST(ScopedEnv, PutsEveryChangeBackInReverseOrder) {
  const std::string a = "VELK_TESTING_SCOPED_A", b = "VELK_TESTING_SCOPED_B";
  // The inner checks expect this variable to be unset again, which holds only if it was unset at
  // the start.
  ASSERT_FALSE(ScopedEnv::current(a));
  {
    ScopedEnv outer(b, "before");
    {
      ScopedEnv env;
      env.set(a, "one");
      env.set(a, "two");
      env.unset(b);
      EXPECT_EQ(ScopedEnv::current(a), "two");
      EXPECT_FALSE(ScopedEnv::current(b));
      env.set(b, "");
      EXPECT_EQ(ScopedEnv::current(b), "");  // empty is not unset
    }
    EXPECT_FALSE(ScopedEnv::current(a));
    EXPECT_EQ(ScopedEnv::current(b), "before");
    // No value in the constructor means unset, and the end of the scope undoes that too.
    ScopedEnv gone(b, std::nullopt);
    EXPECT_FALSE(ScopedEnv::current(b));
  }
  EXPECT_FALSE(ScopedEnv::current(b));
}

TEST(TempDir, BelowAGivenFolder) {
  TempDir base;
  {
    TempDir below(base.path());
    EXPECT_EQ(below.path().parent_path(), base.path());
    EXPECT_TRUE(fs::is_directory(below.path()));
  }
  // The inner folder went with its object, while the base is still there and empty.
  EXPECT_TRUE(fs::is_empty(base.path()));
}

TEST(Files, BytesRoundTripExactly) {
  TempDir dir;
  // The length is given because the text holds a zero byte, at which a plain literal would end
  // after 4 of the 8 bytes. The line ends and 0xff would show any text conversion.
  const std::string bytes("a\r\nb\0c\xff\n", 8);
  ASSERT_TRUE(write_file(dir / "f", bytes));
  EXPECT_EQ(read_file(dir / "f"), bytes);
  EXPECT_EQ(read_file_bytes(dir / "f"), bytes_of(bytes));
  // The second argument limits the bytes read: 3 stops after the first line end, and 0 gives
  // nothing.
  EXPECT_EQ(read_file(dir / "f", 3), "a\r\n");
  EXPECT_EQ(read_file_bytes(dir / "f", 0), std::vector<std::uint8_t>{});

  // A second write replaces the whole content.
  ASSERT_TRUE(write_file(dir / "f", bytes_of("xy")));
  EXPECT_EQ(read_file(dir / "f"), "xy");
  ASSERT_TRUE(write_file(dir / "f", ""));
  EXPECT_EQ(read_file(dir / "f"), "");

  const std::string big = noise(200'000);
  ASSERT_TRUE(write_file(dir / "big", big));
  EXPECT_EQ(read_file(dir / "big"), big);
  // An odd limit cannot fall on the edge of a buffer whose size is a power of two, so the last
  // partial read is tested too.
  EXPECT_EQ(read_file(dir / "big", 100'001), big.substr(0, 100'001));
}

TEST(Files, WhatCannotBeReadOrWrittenSaysSo) {
  TempDir dir;
  // A missing file reads as empty, so the content alone does not tell it from an empty one.
  EXPECT_EQ(read_file(dir / "missing"), "");
  EXPECT_TRUE(read_file_bytes(dir / "missing").empty());
  ASSERT_TRUE(write_file(dir / "file", "x"));
  EXPECT_FALSE(write_file(dir / "file" / "below", "x"));  // a file is no folder
  EXPECT_FALSE(write_file(dir.path(), "x"));
  // Missing folders are made.
  ASSERT_TRUE(write_file(dir / "a" / "b" / "f", "y"));
  EXPECT_EQ(read_file(dir / "a" / "b" / "f"), "y");
}

TEST(Samples, TestFileAndNoise) {
  const std::string e = eicar();
  EXPECT_EQ(e.size(), 68u);
  EXPECT_EQ(e.substr(0, 4), "X5O!");
  // The same size and seed give the same bytes, another seed gives others, and a longer run begins
  // with the shorter one.
  EXPECT_EQ(noise(64, 7), noise(64, 7));
  EXPECT_NE(noise(64, 7), noise(64, 8));
  EXPECT_EQ(noise(100).substr(0, 64), noise(64));
}

}  // namespace
}  // namespace velk::testing
