// The peripheral verifier: the checklist and its loading rules, recording a
// result, and the report.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "assurance/peripherals/peripheral_verifier.h"
#include <velk/platform/file_ops.h>

#include "velk/base/json/parse.h"
#include "velk/base/scoped_override.h"
#include "velk/testing/files.h"
#include "velk/testing/scoped_env.h"
#include "velk/testing/temp_dir.h"

namespace velk::assurance {
namespace {

namespace fs = std::filesystem;

// Points the verifier's folder at a fresh temporary directory through an environment variable,
// because the load, set and report calls take no path. Members are destroyed in reverse order, so
// env_ goes before the directory it names.
class PeripheralVerifier : public ::testing::Test {
 protected:
  // Nothing creates the folder here. The first recorded result has to, and the 0700 check on the
  // folder depends on that.
  void SetUp() override { env_.set("OSTEL_PERIPHERAL_VERIFIER_ROOT", root().string()); }
  fs::path root() const { return tmp_.path() / "verifier"; }
  fs::path evidence() const { return root() / "evidence.json"; }
  // Gives results as JSON text, quotes included, so a pass compares equal to R"("pass")" and not
  // to a bare word.
  static std::vector<std::string> results(const std::vector<EvidenceRow>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(json::encode(r.result));
    return out;
  }

  velk::testing::TempDir tmp_;
  velk::testing::ScopedEnv env_;
};

TEST_F(PeripheralVerifier, CatalogueIsTheEightRowsNothingRecorded) {
  // No evidence.json exists yet, so the load falls back to the catalogue.
  const auto rows = load_peripheral_checklist();
  const std::string first_two =
            R"([{"testId":"camera_preview","label":"Camera preview","result":"notTested","note":"","updatedAt":"",)"
            R"("requiresPermission":"camera"},{"testId":"microphone_level","label":"Microphone level",)"
            R"("result":"notTested","note":"","updatedAt":"","requiresPermission":"microphone"},)";
  // Comparing just this prefix pins the key order and the empty defaults of two whole rows, up to
  // the comma before the third.
  EXPECT_EQ(json::encode(rows).substr(0, first_two.size()), first_two);
  // Asserts instead of expecting, since the lines below index up to row 7.
  ASSERT_EQ(rows.size(), 8u);
  const char* ids[] = {"camera_preview",     "microphone_level", "speaker_channel",     "keyboard_map",
                       "display_uniformity", "usb_enumeration",  "bluetooth_inventory", "battery_health"};
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(rows[i].testId, ids[i]);
  // The speaker row needs no permission, which is an absent value and not an empty string.
  EXPECT_EQ(rows[2].requiresPermission, std::nullopt);
  EXPECT_EQ(rows[4].label, "Display uniformity / dead pixel");
}

TEST_F(PeripheralVerifier, ResultWordsFoldAsciiOnly) {
  for (const char* w : {"PASS", "Pass", "pass"}) EXPECT_EQ(*parse_check_result(w), CheckResult::Pass) << w;
  // The hyphen, the underscore and the joined spelling all give the same result, in either case.
  for (const char* w : {"Not-Tested", "NOTTESTED", "not_tested"}) EXPECT_EQ(*parse_check_result(w), CheckResult::NotTested) << w;
  EXPECT_EQ(*parse_check_result("FAIL"), CheckResult::Fail);
  // Unicode case rules would fold "ſ" (U+017F) to s; results fold ASCII only.
  for (const char* w : {"passed", "n/a", "", " pass", "pa\xC5\xBF\xC5\xBF", "fail\n"}) {
    auto r = parse_check_result(w);
    // Must stop here on a success, because the next line reads the error. The words " pass" and
    // "fail\n" show that surrounding white space is not trimmed.
    ASSERT_FALSE(r.ok()) << w;
    EXPECT_EQ(r.error(), "result must be pass | fail | notTested");
  }
}

TEST_F(PeripheralVerifier, SettingAResultWritesAllEightRowsOwnerOnly) {
  // The word is folded, but the note is kept exactly, with its leading and trailing spaces.
  auto row = set_peripheral_result("camera_preview", "PASS", "  looks fine ");
  ASSERT_TRUE(row.ok()) << row.error();
  EXPECT_EQ(row->result, CheckResult::Pass);
  EXPECT_EQ(row->note, "  looks fine ");
  // The time ends in a numeric UTC offset, not in Z; the last six characters are the offset.
  EXPECT_EQ(row->updatedAt.substr(row->updatedAt.size() - 6), "+00:00");

  const std::string text = velk::testing::read_file(evidence());
  // The stored text is an indented array with no newline after the closing bracket.
  EXPECT_EQ(text.substr(0, 6), "[\n  {\n");
  EXPECT_NE(text.back(), '\n');
  const auto stored = checklist_from_evidence_text(text);
  // Reading the text back must give the very row that was answered, time included.
  EXPECT_EQ(stored[0], *row);
  EXPECT_EQ(results(stored), (std::vector<std::string>{R"("pass")", R"("notTested")", R"("notTested")",
                                                       R"("notTested")", R"("notTested")", R"("notTested")",
                                                       R"("notTested")", R"("notTested")"}));
  struct stat st {};
  ASSERT_EQ(::stat(evidence().c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, leaving the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(root().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // No temporary file may stay beside the finished one.
  EXPECT_FALSE(fs::exists(root() / "evidence.json.tmp"));
}

TEST_F(PeripheralVerifier, NotesAreCutToFiveHundredCodePoints) {
  std::string long_note;
  // Each "ü" takes two bytes in UTF-8, so 600 of them make 1200 bytes. The cut at 500 code points
  // leaves 1000 bytes, which a cut by bytes would get wrong.
  for (int i = 0; i < 600; ++i) long_note += "ü";
  auto row = set_peripheral_result("keyboard_map", "fail", long_note);
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(row->note, long_note.substr(0, 1000));
  // A note of exactly 500 is at the limit and stays whole, even when it is all spaces.
  const std::string exact(500, ' ');
  EXPECT_EQ(set_peripheral_result("keyboard_map", "fail", exact)->note, exact);
}

TEST_F(PeripheralVerifier, UnknownIdsAndBadWordsWriteNothing) {
  // Test ids match exactly: a capital letter, a leading space or an empty id is unknown. The error
  // quotes the id as it was given.
  for (const char* id : {"Camera_Preview", " camera_preview", ""}) {
    auto r = set_peripheral_result(id, "pass", "");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), std::string("Unknown test id \xE2\x80\x9C") + id + "\xE2\x80\x9D.");
  }
  EXPECT_EQ(set_peripheral_result("camera_preview", "skipped", "").error(), "result must be pass | fail | notTested");
  // Neither kind of refusal may reach the write, so the file does not even exist.
  EXPECT_FALSE(fs::exists(evidence()));
}

TEST_F(PeripheralVerifier, AFailedWriteAnswersItsTextAndKeepsTheOldFile) {
  ASSERT_TRUE(set_peripheral_result("camera_preview", "pass", "first").ok());
  const std::string before = velk::testing::read_file(evidence());
  // Fails writes alone with a full disk; other operations get an empty error code and go ahead.
  struct FullDisk : platform::FileOpFaults {
    std::error_code before(platform::FileOp op, const fs::path&) override {
      return op == platform::FileOp::Write ? std::make_error_code(std::errc::no_space_on_device) : std::error_code{};
    }
  } full;
  // The override lasts to the end of the test, so the reads below run under it too. They work
  // because it fails nothing but writes.
  ScopedOverride<platform::FileOpFaults> use(full);
  auto r = set_peripheral_result("camera_preview", "fail", "second");
  ASSERT_FALSE(r.ok());
  // The error must name the evidence path, so the user can tell which file could not be written.
  EXPECT_NE(r.error().find(evidence().string()), std::string::npos) << r.error();
  // A failed save leaves the earlier bytes untouched, so the note "first" is still what loads.
  EXPECT_EQ(velk::testing::read_file(evidence()), before);
  EXPECT_EQ(load_peripheral_checklist()[0].note, "first");
}

TEST_F(PeripheralVerifier, LoadingRules) {
  // This row has no requiresPermission key at all; it still reads, and the value is then absent.
  const std::string good = R"({"testId":"usb_enumeration","label":"Mine","result":"fail","note":"n","updatedAt":"t"})";
  // A stored row replaces its catalogue row whole, the last one wins, unknown ids are dropped.
  auto rows = checklist_from_evidence_text(" [" + good + R"(,{"testId":"ghost","label":"G","result":"pass","note":"","updatedAt":""},)" +
                                           R"({"testId":"camera_preview","label":"Cam","result":"pass","note":"a","updatedAt":"u","requiresPermission":null},)" +
                                           R"({"testId":"camera_preview","label":"Cam2","result":"fail","note":"b","updatedAt":"v","requiresPermission":"camera"}] )");
  // Four stored rows still give eight: "ghost" is dropped, and the two camera rows share one
  // place.
  ASSERT_EQ(rows.size(), 8u);
  EXPECT_EQ(rows[5].label, "Mine");
  EXPECT_EQ(rows[5].requiresPermission, std::nullopt);
  // Both "Cam" and "Cam2" carry the camera id, and the later one stands with its own label and
  // result.
  EXPECT_EQ(rows[0].label, "Cam2");
  EXPECT_EQ(rows[0].result, CheckResult::Fail);

  // Any fault disregards the file whole.
  const std::vector<std::string> damaged = {
      "",
      "{}",
      "[" + good + "] x",
      "[" + good + "][]",
      R"([{"testId":"usb_enumeration","label":"Mine","result":"skipped","note":"","updatedAt":""}])",
      R"([{"testId":"usb_enumeration","label":"Mine","result":"fail","updatedAt":""}])",
      R"([{"testId":"usb_enumeration","testId":"x","label":"Mine","result":"fail","note":"","updatedAt":""}])",
      "[" + good.substr(0, good.size() - 1) + ",\"note2\":\"\xFF\"}]",
      "[" + good + ",7]",
  };
  // The cases are a wrong top-level type, text after the array, an unknown result, a missing note,
  // a repeated key, a bad UTF-8 byte in an extra field, and an element that is no object. In the
  // last, the valid first row is lost as well: there is no partial load.
  for (const auto& text : damaged) EXPECT_EQ(checklist_from_evidence_text(text), peripheral_catalogue()) << text;
}

TEST_F(PeripheralVerifier, AForeignRowIsNotWrittenBack) {
  velk::testing::write_file(evidence(), R"([{"testId":"ghost","label":"G","result":"pass","note":"","updatedAt":""},)"
                                        R"({"testId":"battery_health","label":"B","result":"pass","note":"","updatedAt":""}])");
  // Recording one result loads the stored checklist and writes it all again, so what loading drops
  // also leaves the file.
  ASSERT_TRUE(set_peripheral_result("camera_preview", "pass", "").ok());
  const std::string text = velk::testing::read_file(evidence());
  EXPECT_EQ(text.find("ghost"), std::string::npos);
  const auto rows = checklist_from_evidence_text(text);
  // The battery row was not the one being set, yet it keeps its stored label and result at its
  // catalogue place, index 7.
  EXPECT_EQ(rows[7].label, "B");
  EXPECT_EQ(rows[7].result, CheckResult::Pass);
}

TEST_F(PeripheralVerifier, ReportCountsTheChecklist) {
  PeripheralVerifierReport r = run_peripheral_verifier_report();
  // The report is ok even though its inventory is not: the two flags are independent.
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.summary, "Evidence store — 0 pass, 0 fail, 8 not tested (inventory Unavailable).");
  ASSERT_TRUE(set_peripheral_result("camera_preview", "PASS", "").ok());
  ASSERT_TRUE(set_peripheral_result("battery_health", "fail", "").ok());
  // A second report reads the checklist again. Two of the eight rows now have a result, which
  // leaves 6 not tested.
  r = run_peripheral_verifier_report();
  EXPECT_EQ(r.summary, "Evidence store — 1 pass, 1 fail, 6 not tested (inventory Unavailable).");
  EXPECT_EQ(r.passCount, 1u);
  EXPECT_EQ(r.failCount, 1u);
  EXPECT_EQ(r.notTestedCount, 6u);
  EXPECT_EQ(r.evidence.size(), 8u);
  // The scan time differs from run to run, so it is replaced before the whole text is compared.
  r.inventory.scannedAt = "now";
  EXPECT_EQ(json::encode(r.inventory),
            R"({"ok":false,"summary":"Unavailable — Windows peripheral inventory not wired in Phase 13.","usb":[],)"
            R"("bluetooth":[],"batterySummary":"Unavailable","displaySummary":"Unavailable","audioSummary":"Unavailable",)"
            R"("platformNote":"Evidence rows can still be recorded; OS inventory TODO.","scannedAt":"now"})");
  EXPECT_EQ(r.platformNote, "Windows inventory Unavailable this phase.");
}

TEST_F(PeripheralVerifier, FailedReportKeepsItsShape) {
  PeripheralVerifierReport r = peripheral_verifier_report_failed("blocking task failed: boom");
  r.inventory.scannedAt = "now";
  // The failure text appears twice, with a prefix in the report's summary and bare in the
  // inventory's. The evidence list is empty here, not the eight catalogue rows, and the counts
  // stay at zero.
  EXPECT_EQ(json::encode(r),
            R"({"ok":false,"summary":"Verifier worker failed: blocking task failed: boom","inventory":{"ok":false,)"
            R"("summary":"blocking task failed: boom","usb":[],"bluetooth":[],"batterySummary":"","displaySummary":"",)"
            R"("audioSummary":"","platformNote":"","scannedAt":"now"},"evidence":[],"passCount":0,"failCount":0,)"
            R"("notTestedCount":0,"platformNote":""})");
}

}  // namespace
}  // namespace velk::assurance
