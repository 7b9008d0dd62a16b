// Read-only file views on Windows.
#include <gtest/gtest.h>

#include <string>

#include "velk/platform/file_mapping.h"
#include "velk/testing/files.h"
#include "velk/testing/temp_dir.h"
#include "win_test_support.h"

namespace velk::platform {
namespace {

TEST(WinFileMapping, ViewsTheWholeFileAndRefusesTruncationWhileMapped) {
  velk::testing::TempDir dir;
  const auto path = dir.path() / "image.bin";
  // 70000 bytes span many pages and pass the 64 KiB allocation granularity, and the size is no
  // multiple of either.
  std::string content(70000, '\0');
  // The step of 7 is odd, so the bytes run through all 256 values before repeating and a misplaced
  // part shows up.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  velk::testing::write_file(path, content);

  auto view = file_mapping().map_read_only(path);
  ASSERT_TRUE(view) << view.error();
  const auto bytes = (*view)->bytes();
  ASSERT_EQ(bytes.size(), content.size());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()), content);

  // Another writer cannot shorten the file under the view.
  HANDLE h = ::CreateFileW(path.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  LARGE_INTEGER zero{};
  // With the position at 0, SetEndOfFile would cut the file to nothing. Windows refuses to shorten
  // a file while a view of it is mapped.
  ASSERT_TRUE(::SetFilePointerEx(h, zero, nullptr, FILE_BEGIN));
  EXPECT_FALSE(::SetEndOfFile(h));
  ::CloseHandle(h);
  // The last byte is still readable: 69999 * 7 is 489993, which leaves 9 in one byte.
  EXPECT_EQ(static_cast<unsigned char>(bytes[69999]), static_cast<unsigned char>(69999 * 7));
}

TEST(WinFileMapping, EmptyAndMissingFiles) {
  velk::testing::TempDir dir;
  velk::testing::write_file(dir.path() / "empty", "");
  // Windows cannot create a mapping of a zero-length file, yet an empty file has to give a view
  // with no bytes, not an error.
  auto empty = file_mapping().map_read_only(dir.path() / "empty");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE((*empty)->bytes().empty());
  auto missing = file_mapping().map_read_only(dir.path() / "missing");
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().empty());
}

}  // namespace
}  // namespace velk::platform
