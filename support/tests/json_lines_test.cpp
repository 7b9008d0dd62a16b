// The JSON Lines reader: line ends, trimming, lines longer than the limit,
// lines split across reads, and the line that is not UTF-8 that ends it all.
#include "support/json_lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "velk/testing/files.h"
#include "velk/testing/temp_dir.h"

namespace velk {
namespace {

TEST(JsonLines, LinesAsTheFileGivesThem) {
  std::vector<std::string> got;
  JsonLinesReader reader([&](std::string_view l) { got.emplace_back(l); }, 8);
  // One line in three pieces, CR LF, blank lines, an overlong line skipped
  // whole (also when it arrives in pieces), then the last line without LF.
  for (std::string_view piece : {std::string_view("  a"), std::string_view("b"), std::string_view("c \r\n\n \t\r\n"),
                                 std::string_view("0123"), std::string_view("456789\nok\n"),
                                 std::string_view("\xc2\xa0x\xc2\xa0\n"), std::string_view("last")}) {
    reader.feed(piece);
  }
  reader.finish();
  EXPECT_EQ(got, (std::vector<std::string>{"abc", "ok", "x", "last"}));
  EXPECT_FALSE(reader.stopped());
}

TEST(JsonLines, ALineThatIsNotUtf8EndsTheReading) {
  velk::testing::TempDir dir;
  ASSERT_TRUE(velk::testing::write_file(dir.path() / "f.jsonl", "one\n\xe2\x82\n two \n"));
  std::vector<std::string> got;
  for_each_json_line_of_file(dir.path() / "f.jsonl", [&](std::string_view l) { got.emplace_back(l); });
  EXPECT_EQ(got, std::vector<std::string>{"one"});
  got.clear();
  for_each_json_line_of_file(dir.path() / "missing.jsonl", [&](std::string_view l) { got.emplace_back(l); });
  EXPECT_TRUE(got.empty());
}

}  // namespace
}  // namespace velk
