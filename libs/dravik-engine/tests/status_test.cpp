/*
 * Pins the JSON form of a DravikStatus from both sides: what the writer puts on disk and what the
 * reader accepts. One sample value and its exact text are the shared reference. The first test
 * sends the value through a real folder and back, and the second edits the text into variants and
 * parses each from memory. A change to the sample value must therefore be made in the text as
 * well.
 */
#include "dravik/status.h"

#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include <gtest/gtest.h>

#include "velk/testing/files.h"
#include "velk/testing/temp_dir.h"

namespace velk::dravik {
namespace {

namespace fs = std::filesystem;
using velk::testing::read_file;
using velk::testing::write_file;

// The sandbox text and the four permission flags are left at their defaults, which the expected
// text shows as "" and false. The quotes in the detail exercise escaping.
DravikStatus sample() {
  DravikStatus s;
  s.engine = "DRAVIK Engine";
  s.baseline_present = true;
  s.baseline_generation = 3;
  s.equilibrium = 93.25;
  s.verdict = "deviation";
  s.detail = "critical \"file\" differs";
  s.open_findings = 2;
  s.categories = {{AuditCategory::Kernel, 0.15, 1.0}, {AuditCategory::Handles, 0.5, 0.5}};
  s.updated_unix = 1700000000;
  return s;
}

// Compared byte for byte with the written file, so key order, spacing and number form (1.0, not 1)
// all count. ReadingRules also searches it for literal pieces; if one is gone, find gives npos and
// replace throws.
const char* kSampleJson =
    R"({"engine":"DRAVIK Engine","baselinePresent":true,"baselineGeneration":3,"equilibrium":93.25,)"
    R"("verdict":"deviation","detail":"critical \"file\" differs","openFindings":2,"categories":[{"category":"kernel",)"
    R"("weight":0.15,"health":1.0},{"category":"handles","weight":0.5,"health":0.5}],"sandbox":"",)"
    R"("sandboxIsVirtualMachine":false,"automaticRemediation":false,"processKillAllowed":false,)"
    R"("hostIsolationAllowed":false,"updatedUnix":1700000000})";

TEST(DravikStatusFile, WritesTheFourteenKeysCompactAndReadsThemBack) {
  velk::testing::TempDir dir;
  // Neither level exists yet, so the write has to create both.
  const fs::path folder = dir.path() / "a" / "dravik";
  ASSERT_TRUE(dravik_status_file_write(sample(), folder));
  EXPECT_EQ(read_file(folder / "dravik-status.json"), kSampleJson);
  EXPECT_FALSE(fs::exists(folder / "dravik-status.json.tmp"));
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  // The mask keeps only the permission bits: owner access, nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(dravik_status_read(folder), sample());

  // Absent, NaN and infinite scores are null and read back absent; an
  // empty category list is [].
  for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    DravikStatus s = sample();
    s.equilibrium = bad;
    s.categories.clear();
    ASSERT_TRUE(dravik_status_file_write(s, folder));
    const std::string text = read_file(folder / "dravik-status.json");
    EXPECT_NE(text.find(R"("equilibrium":null,)"), std::string::npos);
    EXPECT_NE(text.find(R"("categories":[],)"), std::string::npos);
    auto back = dravik_status_read(folder);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->equilibrium, std::nullopt);
  }
  // The second of two writes is what stays.
  DravikStatus second = sample();
  second.baseline_generation = 4;
  ASSERT_TRUE(dravik_status_file_write(second, folder));
  EXPECT_EQ(dravik_status_read(folder), second);
  // One entry means that repeated writes replaced the file and left no temporary beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

TEST(DravikStatusFile, ReadingRules) {
  const std::string good = kSampleJson;
  const std::string body = good.substr(1, good.size() - 2);
  struct Case {
    std::string text;
    bool reads;
  };
  std::string without_updated = good.substr(0, good.find(R"(,"updatedUnix")")) + "}";
  // Moves the last six keys, from "sandbox" on, ahead of the first eight.
  std::string reordered = "{" + body.substr(body.find(R"("sandbox")")) + "," +
                          body.substr(0, body.find(R"(,"sandbox")")) + "}";
  // The positional form: fourteen values in key order, without names. Its category objects also
  // shuffle their keys and carry an unknown "x", which must be ignored.
  const std::string array = R"(["DRAVIK Engine",true,3,93.25,"deviation","critical \"file\" differs",2,)"
                            R"([{"health":1.0,"weight":0.15,"category":"kernel"},)"
                            R"({"category":"handles","weight":0.5,"health":0.5,"x":1}],"",false,false,false,false,1700000000])";
  // Unknown keys pass, but a repeated key, a trailing comma or text after the value is refused.
  // The replace lengths count the exact characters cut, such as 16 for "openFindings":2 with its
  // quotes.
  for (const Case& c : {
           Case{good, true},
           Case{" \t\r\n" + good + "\n\n", true},
           Case{"{" + body + R"(,"extra":{"deep":[1,2]}})", true},
           Case{reordered, true},
           Case{array, true},
           Case{without_updated, false},
           Case{good + " {}", false},
           Case{"{" + body + ",}", false},
           Case{"{" + body + R"(,"engine":"x"})", false},
           Case{std::string(good).replace(good.find("\"baselineGeneration\":3"), 22, "\"baselineGeneration\":-3"), false},
           Case{std::string(good).replace(good.find("\"openFindings\":2"), 16, "\"openFindings\":2.5"), false},
           Case{std::string(good).replace(good.find("\"kernel\""), 8, "\"disk\""), false},
           Case{std::string(good).replace(good.find(",\"health\":1.0"), 13, ""), false},
           Case{std::string(good).replace(good.find("93.25"), 5, "null"), true},
           Case{array.substr(0, array.rfind(',')) + "]", false},
           Case{"{}", false},
           Case{"", false},
       }) {
    auto got = dravik_status_from_text(c.text);
    EXPECT_EQ(got.has_value(), c.reads) << c.text;
    // The null case reads back without an equilibrium, so it can't equal the sample.
    if (got && c.text.find("null") == std::string::npos) {
      EXPECT_EQ(*got, sample()) << c.text;
    }
  }
  velk::testing::TempDir dir;
  EXPECT_FALSE(dravik_status_read(dir.path()));
  // Names map to zero-based positions, 0 to 13 for the fourteen keys, and case matters.
  EXPECT_EQ(dravik_status_field_visitor("engine"), 0u);
  EXPECT_EQ(dravik_status_field_visitor("updatedUnix"), 13u);
  EXPECT_EQ(dravik_status_field_visitor("Engine"), std::nullopt);
}

}  // namespace
}  // namespace velk::dravik
