// The space map's request forms and this build's fixed report.
#include "care/space_map/space_map.h"

#include <gtest/gtest.h>

#include <string>

#include "fake_clock.h"
#include "velk/base/scoped_override.h"

namespace velk::care {
namespace {

TEST(SpaceMapRequest, ReadsTheObjectAndTheTwoElementArrayAndRefusesTheRest) {
  // One row per request text. A row with a root expects success and checks both fields; a row
  // without one expects a refusal and checks the message.
  struct Case {
    const char* json;
    const char* root;  // nullptr: refused
    bool full = false;
    const char* error = "";
  };
  const Case cases[] = {
      {R"({"root":"C:\\","fullDiskApproved":true})", "C:\\", true},
      {R"({"fullDiskApproved":false,"root":"","extra":[1]})", "", false},
      {R"(["D:\\Data",true])", "D:\\Data", true},
      {R"({"root":"C:\\"})", nullptr, false, "missing field `fullDiskApproved`"},
      {R"({"root":"a","root":"b","fullDiskApproved":true})", nullptr, false, "duplicate field `root`"},
      {R"({"root":"a","fullDiskApproved":"yes"})", nullptr, false, "invalid type"},
      {R"(["C:\\"])", nullptr, false, "struct SpaceMapScanRequest with 2 elements"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = json::decode_text<SpaceMapScanRequest>(c.json);
    // Has to come before the comparisons below, since a refused row has neither a decoded value
    // nor a root to compare with.
    if (c.root == nullptr) {
      ASSERT_FALSE(r.ok());
      // Looks for a part of the message, so the decoder may add a position or other detail around
      // it.
      EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->root, c.root);
    EXPECT_EQ(r->fullDiskApproved, c.full);
  }
}

TEST(SpaceMapReport, TheWindowsAnswerEchoesTheRequestWithEmptyListsInKeyOrder) {
  platform::testing::FakeClock clock;
  // Both reports below read the time through this override. The clock is declared first and is
  // therefore destroyed after the override that refers to it.
  ScopedOverride<platform::Clock> use_clock(clock);
  const SpaceMapReport r = space_map_scan_windows({"C:\\", true});
  EXPECT_EQ(json::encode(r),
            R"({"ok":true,"summary":"Duplicate Finder & Space Map is Unavailable on Windows in this build.",)"
            R"("platformNote":"TODO(Windows session): %UserProfile% / optional C:\\ scan with ConfirmModal; )"
            R"(three-phase duplicates; quarantine reclaim. See docs/WINDOWS-UNAVAILABLE-INVENTORY.md.",)"
            R"("root":"C:\\","fullDiskApproved":true,"truncated":false,"scannedFiles":0,"largeFiles":[],)"
            R"("categories":[],"duplicates":[],"recoverableLargeBytes":0,"recoverableDuplicateBytes":0,)"
            R"("freeDiskBytes":0,"scannedAt":"2024-01-02T03:04:05.123456789+00:00"})");

  const SpaceMapReport failed = space_map_scan_failure_report("task 7 was cancelled");
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.summary, "Space map worker failed: task 7 was cancelled");
  EXPECT_EQ(failed.platformNote, "Worker join failed.");
  // The failure report is given no request, so there is nothing to echo and the defaults remain.
  EXPECT_EQ(failed.root, "");
  EXPECT_FALSE(failed.fullDiskApproved);
}

TEST(SpaceMapReport, RowsWriteTheirCategoryWordAndNullIds) {
  // Aggregate initialisation follows the order of declaration, so reordering the struct's members
  // would silently shift or break these values.
  SpaceMapFile f{"/x.iso", 5, SpaceCategory::DiskImage, "m", false, std::nullopt};
  EXPECT_EQ(json::encode(f),
            R"({"path":"/x.iso","sizeBytes":5,"category":"diskImage","modified":"m","isDuplicate":false,)"
            R"("duplicateGroupId":null})");
  SpaceDuplicateGroup g{3, "ab", 4, {"/a", "/b"}, 4, std::nullopt, "certain", ""};
  EXPECT_EQ(json::encode(g),
            R"({"id":3,"hash":"ab","sizeBytes":4,"files":["/a","/b"],"totalWasted":4,"suggestKeep":null,)"
            R"("certainty":"certain","certaintyNote":""})");
  json::Writer w;
  // The function under test writes only a key and its value, so the caller has to open and close
  // the object around it.
  w.begin_object();
  serialize_space_category(SpaceCategory::DevArtefact, w);
  w.end_object();
  EXPECT_EQ(w.take(), R"({"category":"devArtefact"})");
}

}  // namespace
}  // namespace velk::care
