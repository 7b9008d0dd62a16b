// Which images the self-defence layer leaves alone, and the dimension test.
#include "skarn/backends/backends.h"

#include <gtest/gtest.h>

#include <string_view>
#include <utility>

namespace velk::skarn {
namespace {

TEST(OwnProgramImage, ProductAndCoreProgramsInAnyLetterCase) {
  const std::pair<std::string_view, bool> cases[] = {
      {"/usr/bin/VELK", true},
      {"C:\\Program Files\\VELK\\ostel.exe", true},
      {"ostel2.exe", false},
      {"a/b/lsass.exe.exe", true},
      {"velk-daemon", true},
      {"vel", false},
      {"velkx.exe", true},
      // Windows file names ignore letter case: an upper-case ending is still
      // the program's.
      {"C:\\Windows\\OSTEL.EXE", true},
      {"C:\\Windows\\System32\\LSASS.EXE", true},
      {"D:\\Tools\\Explorer.EXE", true},
      {"D:\\tools\\notepad2.exe", false},
      {"", false},
      {"C:\\Windows\\", false},
  };
  for (const auto& [path, own] : cases) EXPECT_EQ(is_own_program_image(path), own) << path;
}

TEST(DimensionTest, OnlyTheThreeIdsAsWritten) {
  EXPECT_TRUE(is_battery_storage_security_dimension("battery_health"));
  EXPECT_TRUE(is_battery_storage_security_dimension("storage"));
  EXPECT_TRUE(is_battery_storage_security_dimension("security"));
  EXPECT_FALSE(is_battery_storage_security_dimension("Security"));
  EXPECT_FALSE(is_battery_storage_security_dimension("battery"));
}

}  // namespace
}  // namespace velk::skarn
