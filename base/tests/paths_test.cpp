/*
 * Checks the path helpers: conversion between UTF-8 text and filesystem paths, ordering,
 * containment, joining, and recognition of Windows device names. Most tests work on path values
 * alone; one creates a real file to show that a converted name reaches the disk and comes back
 * unchanged. Containment and ordering go by whole components, not by the joined text.
 */
#include "velk/base/paths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <system_error>

namespace velk {
namespace {

namespace fs = std::filesystem;

// "José" and "é€.txt": two- and three-byte sequences.
constexpr std::string_view kFolder = "Jos\xC3\xA9";
constexpr std::string_view kName = "\xC3\xA9\xE2\x82\xAC.txt";

TEST(Utf8Path, ReadsTextAsUtf8AndGivesItBack) {
  EXPECT_EQ(utf8_path(kName), fs::path(u8"\u00E9\u20AC.txt"));  // not one character per byte
  for (std::string_view text : {kName, std::string_view("C:/Users/Jos\xC3\xA9/\xF0\x9F\x98\x80"), std::string_view("")}) {
    // A round trip must give back the same bytes, including a four-byte character and the empty
    // text.
    EXPECT_EQ(path_utf8(utf8_path(text)), text);
  }
  // Bytes that are not UTF-8 keep the narrow form instead of failing.
  EXPECT_EQ(utf8_path("a\xFF"), fs::path(std::string("a\xFF")));
}

TEST(Utf8Path, JoinedNamesKeepTheirCharacters) {
  const fs::path joined = utf8_path("root") / utf8_path(kFolder) / utf8_path(kName);
  EXPECT_EQ(path_utf8(joined.filename()), kName);
  EXPECT_EQ(path_utf8(joined.parent_path().filename()), kFolder);
  EXPECT_EQ(path_utf8(joined.extension()), ".txt");
}

TEST(Utf8Path, NamesTheFileOnDisk) {
  std::error_code ec;
  // The random suffix keeps runs that share the temporary folder apart.
  const fs::path dir = fs::temp_directory_path(ec) / ("velk-paths-" + std::to_string(std::random_device{}()));
  ASSERT_FALSE(ec);
  ASSERT_TRUE(fs::create_directories(utf8_path(path_utf8(dir)) / utf8_path(kFolder), ec)) << ec.message();
  // The stream is a temporary, so the file is written and closed at the end of this statement,
  // before the folder is listed.
  std::ofstream(utf8_path(path_utf8(dir) + "/" + std::string(kFolder) + "/" + std::string(kName))) << "x";
  std::string listed;
  // Names are appended, so a second, wrongly named entry would also make the comparison fail.
  for (const auto& entry : fs::directory_iterator(dir / utf8_path(kFolder), ec)) listed += path_utf8(entry.path().filename());
  EXPECT_EQ(listed, kName);
  fs::remove_all(dir, ec);
}

TEST(PathComponentsLess, ComparesComponentsByTheirBytes) {
  namespace fs = std::filesystem;
  // "a/b" before "a-b": the separator is not a character of either component.
  EXPECT_TRUE(path_components_less(fs::path("r") / "a" / "b", fs::path("r") / "a-b"));
  EXPECT_FALSE(path_components_less(fs::path("r") / "a-b", fs::path("r") / "a" / "b"));
  EXPECT_TRUE(path_components_less(fs::path("r") / "B.yar", fs::path("r") / "a.yar"));  // bytes, not case
  EXPECT_TRUE(path_components_less(fs::path("r"), fs::path("r") / "x"));
  // A path is not less than itself, as a strict ordering for sorting requires.
  EXPECT_FALSE(path_components_less(fs::path("r") / "x", fs::path("r") / "x"));
  EXPECT_TRUE(path_components_less(fs::path("r") / "z", utf8_path("r/\xC3\xA9")));  // é after z
}

TEST(PathBelow, RelativeOnlyUnderTheWholeFolder) {
  namespace fs = std::filesystem;
  EXPECT_EQ(path_below("rules", fs::path("rules") / "apt" / "x.yar"), fs::path("apt") / "x.yar");
  // The slash at the end of the folder does not count as a component of its own.
  EXPECT_EQ(path_below("rules/", fs::path("rules") / "x.yar"), fs::path("x.yar"));
  EXPECT_EQ(path_below("rules", fs::path("rules-old") / "x.yar"), fs::path("rules-old") / "x.yar");  // not by text
  // A path outside the folder comes back unchanged; here it is the folder's parent.
  EXPECT_EQ(path_below("/a/b", "/a"), fs::path("/a"));
  // The folder is the second argument here, but the first one in path_below.
  EXPECT_TRUE(path_lies_under(fs::path("r") / "imported" / "v.yar", fs::path("r") / "imported"));
  EXPECT_FALSE(path_lies_under(fs::path("r") / "importedx" / "v.yar", fs::path("r") / "imported"));
  // A folder counts as lying under itself.
  EXPECT_TRUE(path_lies_under("/r", "/r"));
}

TEST(JoinComponents, SplitsOnBackslashesAndLeavesOutEmptyParts) {
  const fs::path base("/base");
  EXPECT_EQ(join_components(base, "Microsoft\\Windows\\Start Menu"), base / "Microsoft" / "Windows" / "Start Menu");
  // Leading, doubled and trailing backslashes add nothing, and the leading one does not replace
  // the base.
  EXPECT_EQ(join_components(base, "\\a\\\\b\\"), base / "a" / "b");
  EXPECT_EQ(join_components(base, ""), base);
  EXPECT_EQ(join_components(base, "caf\xC3\xA9"), base / utf8_path("caf\xC3\xA9"));
}

}  // namespace
}  // namespace velk

// The name is judged up to its first dot: "com9.meta.json" is a device, "x.CON" is not. COM and
// LPT need one digit from 1 up, so "COM0", "COM10" and a bare "LPT" are ordinary names.
TEST(WindowsDeviceName, TheNameBeforeTheFirstDotInAnyCase) {
  for (const char* device : {"CON", "prn", "Aux", "nul.json", "COM1", "com9.meta.json", "LPT1", "lpt9", "CONIN$",
                             "conout$.json"}) {
    EXPECT_TRUE(velk::is_windows_device_name(device)) << device;
  }
  for (const char* name : {"", "CONX", "COM0", "COM10", "LPT", "hb-1", "x.CON", "CONIN", "NUL1.json", ".nul"}) {
    EXPECT_FALSE(velk::is_windows_device_name(name)) << name;
  }
}
