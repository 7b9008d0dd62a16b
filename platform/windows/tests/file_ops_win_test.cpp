// File primitives on Windows.
#include <gtest/gtest.h>

#include <array>

#include "velk/platform/file_ops.h"
#include "velk/testing/files.h"
#include "velk/testing/temp_dir.h"

namespace velk::platform {
namespace {

namespace fs = std::filesystem;

// Reads through the facility under test, in small steps so that reads loop.
std::string read_through_read_some(const fs::path& p) {
  OpenedFile f = open_for_read(p);
  if (!f.ok()) return "<" + f.error.message() + ">";
  std::string text;
  std::array<std::uint8_t, 7> buf;
  std::error_code ec;
  for (std::ptrdiff_t n; (n = read_some(f.fd.get(), buf, ec)) > 0;) text.append(buf.begin(), buf.begin() + n);
  return text;
}

TEST(WinFileOps, ExclusiveCreateWriteReadAndStat) {
  velk::testing::TempDir dir;
  const fs::path p = dir / L"data-\u00e9.bin";
  OpenedFile f = create_exclusive(p, 0600);
  ASSERT_TRUE(f.ok()) << f.error.message();
  const std::string bytes("one\r\ntwo\n\0three", 15);
  ASSERT_FALSE(write_all(f.fd.get(), bytes));  // binary: no line-end translation
  ASSERT_FALSE(sync_file(f.fd.get()));
  FileInfo info;
  ASSERT_FALSE(stat_fd(f.fd.get(), info));
  EXPECT_EQ(info.size, bytes.size());
  EXPECT_TRUE(info.regular);
  ASSERT_FALSE(f.fd.close());
  EXPECT_EQ(read_through_read_some(p), bytes);

  OpenedFile again = create_exclusive(p, 0600);
  EXPECT_FALSE(again.ok());
  EXPECT_EQ(again.error, std::errc::file_exists);
  EXPECT_EQ(open_for_read(dir / L"missing").error, std::errc::no_such_file_or_directory);
}

TEST(WinFileOps, AppendOnlyAddsAtTheEnd) {
  velk::testing::TempDir dir;
  const fs::path p = dir / L"log.txt";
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
  EXPECT_EQ(replace_file(dir / L"nothing", target), std::errc::no_such_file_or_directory);
}

TEST(WinFileOps, PrivateFoldersAndRemoval) {
  velk::testing::TempDir dir;
  const fs::path deep = dir / L"a" / L"b" / L"c";
  ASSERT_FALSE(make_private_dir(deep));
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_FALSE(make_private_dir(deep));  // already there
  ASSERT_FALSE(sync_dir(deep));
  const fs::path file = deep / L"f";
  velk::testing::write_file(file, "x");
  EXPECT_EQ(make_private_dir(file), std::errc::not_a_directory);
  EXPECT_EQ(make_private_dir(file / L"below"), std::errc::not_a_directory);
  ASSERT_FALSE(remove_file(file));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(remove_file(file));  // already gone: no error
  // Files made inside a private folder are reachable by their owner.
  OpenedFile f = create_exclusive(deep / L"inside", 0600);
  EXPECT_TRUE(f.ok()) << f.error.message();
}

}  // namespace
}  // namespace velk::platform
