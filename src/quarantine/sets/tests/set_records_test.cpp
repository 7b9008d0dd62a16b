// The set records: names, batch ids, the journal's reader and the manifest
// commit.

#include "quarantine/sets/set_records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "quarantine/sets/sets.h"
#include "velk/base/json/codec.h"
#include "velk/testing/files.h"
#include "velk/testing/temp_dir.h"

namespace fs = std::filesystem;
using namespace velk;
using namespace velk::quarantine;

namespace {

// Checks the naming rules by exact value where the result is fixed and by pattern where it holds
// an id or a time.
TEST(SetRecords, NamesAndIds) {
  EXPECT_EQ(quarantined_name(0, "/data/report.docx"), "000_report.docx");
  // The root has no last component and the next path's name is not valid UTF-8; both fall back to
  // "item" behind the usual number.
  EXPECT_EQ(quarantined_name(0, "/"), "000_item");
  EXPECT_EQ(quarantined_name(12, std::string("/data/\xff\xfe")), "012_item");
  EXPECT_EQ(quarantined_name(1000, "/data/setup.exe"), "1000_setup.exe");
  // The item and its sidecar ("<name>.permissions.json") must each fit in one
  // path component: a longer name gives way to a short id of it.
  const std::string longest(234, 'n');
  // 234 is the longest name kept whole: 4 for "000_", 234 for the name and 17 for
  // ".permissions.json" make 255, so 235 already needs the short id.
  EXPECT_EQ(quarantined_name(0, "/data/" + longest), "000_" + longest);
  for (const std::size_t length : {235u, 240u, 255u}) {
    const std::string name = quarantined_name(7, "/data/" + std::string(length, 'n'));
    EXPECT_THAT(name, ::testing::MatchesRegex("007_long-[0-9a-f]{16}")) << length;
    // The id comes from the file name alone, so the same long name in another folder gets the same
    // one.
    EXPECT_EQ(name, quarantined_name(7, "/other/" + std::string(length, 'n')));
  }
  EXPECT_NE(quarantined_name(0, "/d/" + std::string(240, 'a')), quarantined_name(0, "/d/" + std::string(240, 'b')));
  const std::string a = new_quarantine_batch_id();
  const std::string b = new_quarantine_batch_id();
  EXPECT_THAT(a, ::testing::MatchesRegex(R"(opt-[0-9]{8}T[0-9]{6}-[0-9]+-[0-9]+)"));
  // The time in an id stops at seconds, so two ids made back to back must differ in the numbers
  // after it.
  EXPECT_NE(a, b);
  EXPECT_EQ(quarantined_original_name("C:\\data\\x.exe\\", "003_y"), "x.exe");
  // With no non-empty piece in the path the quarantined name is used, cut after its first
  // underscore only: "003_y_z" gives "y_z".
  EXPECT_EQ(quarantined_original_name("//", "003_y_z"), "y_z");
  EXPECT_EQ(quarantined_original_name("", "plain"), "plain");
}

TEST(SetRecords, TheJournalReader) {
  // A planned item may be an object with named keys or an array in field order, even mixed in one
  // journal; the unknown key "extra" is ignored.
  auto intent = parse_quarantine_intent(
      R"( {"id":"opt-1","module":"m","reason":"r","createdAt":"t","extra":1,
           "planned":[{"originalPath":"/a","quarantinedName":"000_a","sizeBytes":3},
                      ["/b","001_b",4,420,null]],
           "movedNames":["000_a"]} )");
  ASSERT_TRUE(intent) << intent.error();
  ASSERT_EQ(intent->planned.size(), 2u);
  EXPECT_EQ(intent->planned[0].originalMode, std::nullopt);
  EXPECT_EQ(intent->planned[0].originalSddl, std::nullopt);
  // The fourth array element is the mode; 420 is octal 0644.
  EXPECT_EQ(intent->planned[1].originalMode, 420u);
  EXPECT_EQ(*parse_quarantine_intent(json::encode_pretty(*intent)), *intent);

  // Each text breaks one rule: a missing key, a repeated key, text after the object, a planned
  // item without its name and size, a number where a string belongs.
  for (const char* bad : {
           R"({"id":"x","module":"m","reason":"r","createdAt":"t","planned":[]})",                      // no movedNames
           R"({"id":"x","id":"y","module":"m","reason":"r","createdAt":"t","planned":[],"movedNames":[]})",  // twice
           R"({"id":"x","module":"m","reason":"r","createdAt":"t","planned":[],"movedNames":[]} x)",     // trailing
           R"({"id":"x","module":"m","reason":"r","createdAt":"t","planned":[{"originalPath":"/a"}],"movedNames":[]})",
           R"({"id":1,"module":"m","reason":"r","createdAt":"t","planned":[],"movedNames":[]})",
       }) {
    EXPECT_FALSE(parse_quarantine_intent(bad)) << bad;
  }
}

TEST(SetRecords, TheManifestCommitRemovesTheJournal) {
  velk::testing::TempDir dir;
  ASSERT_TRUE(write_quarantine_intent(dir.path(), QuarantineIntent{"opt-1", "m", "r", "t", {}, {}}));
  // Stands in for the temporary file of an interrupted journal write; the commit has to clear it
  // along with the journal.
  velk::testing::write_file(dir / "intent.json.tmp", "left");
  ASSERT_TRUE(write_quarantine_manifest(dir.path(), "opt-1", "m", {}, 0));
  EXPECT_FALSE(fs::exists(dir / "intent.json"));
  EXPECT_FALSE(fs::exists(dir / "intent.json.tmp"));
  const std::string text = velk::testing::read_file(dir / "manifest.json");
  // An empty set still writes its list and its total, so a reader finds both keys.
  EXPECT_NE(text.find("\"entries\": []"), std::string::npos) << text;
  EXPECT_NE(text.find("\"totalBytes\": 0"), std::string::npos) << text;
  EXPECT_NE(text.back(), '\n');
  auto batch = json::decode_text<QuarantineBatch>(text);
  ASSERT_TRUE(batch);
  EXPECT_THAT(batch->createdAt,
              ::testing::MatchesRegex(R"([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\.[0-9]+)?\+00:00)"));
}

TEST(SetRecords, TheActionResultAndTheNamesView) {
  // The exact text pins the key order, and an absent id is written as null, not left out.
  EXPECT_EQ(json::encode(QuarantineActionResult{true, "s", "d", "c", std::nullopt}),
            R"({"ok":true,"summary":"s","detail":"d","command":"c","quarantineId":null})");
  // The names view reads full manifest entries and skips the size and time, yet still fails when
  // one of its own two keys is missing.
  auto names = json::decode_text<std::vector<QuarantineEntryName>>(
      R"([{"originalPath":"/a","quarantinedName":"000_a","sizeBytes":1,"movedAt":"t"}])");
  ASSERT_TRUE(names);
  EXPECT_EQ(names->at(0), (QuarantineEntryName{"/a", "000_a"}));
  EXPECT_FALSE(json::decode_text<std::vector<QuarantineEntryName>>(R"([{"originalPath":"/a"}])"));
}

}  // namespace
