// Whole-file views on this machine: private copies, so a file that another
// process truncates later cannot fault the reader.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "velk/platform/file_mapping.h"
#include "velk/testing/files.h"
#include "velk/testing/temp_dir.h"

namespace velk::platform {
namespace {

TEST(FileMapping, ViewsTheWholeFileAndOutlivesATruncation) {
  velk::testing::TempDir dir;
  const auto path = dir / "image.bin";
  std::string content(70000, '\0');
  // The low byte of i * 7 repeats only every 256 bytes, so shifted or zeroed parts would show:
  // index 37 gives 259, stored as 3. The 70000 bytes do not end on a page boundary; with 4096-byte
  // pages they fill 17 and leave 368 bytes.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  ASSERT_TRUE(velk::testing::write_file(path, content));

  auto view = file_mapping().map_read_only(path);
  ASSERT_TRUE(view) << view.error();
  { std::ofstream(path, std::ios::trunc | std::ios::binary); }  // another writer empties the file
  const auto bytes = (*view)->bytes();
  ASSERT_EQ(bytes.size(), content.size());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()), content);
}

TEST(FileMapping, EmptyMissingAndFolder) {
  velk::testing::TempDir dir;
  ASSERT_TRUE(velk::testing::write_file(dir / "empty", ""));
  auto empty = file_mapping().map_read_only(dir / "empty");
  // mmap refuses a length of zero, so an empty file needs its own path to become a valid view of
  // no bytes.
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE((*empty)->bytes().empty());
  auto missing = file_mapping().map_read_only(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
  // POSIX lets a folder be opened read-only, so a successful open alone is not enough to accept a
  // path.
  auto folder = file_mapping().map_read_only(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "Is a directory");
}

}  // namespace
}  // namespace velk::platform
