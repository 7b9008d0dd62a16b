/*
 * Runs the built velk-fp-harness as a child process and checks what a user of it sees: the exit
 * code, the two output streams and the report files. The fixture's tests fill a corpus in a
 * temporary folder, pass its path and the flags to run(), and compare the outcome it returns with
 * the files the program left on disk. They use the shipped rules or a copy of them, so a change to
 * those rules can change the expected counts. The last test starts no child and searches the
 * program file's own bytes.
 */
#include <gtest/gtest.h>

#include "scanning/yara_fp_harness/fp_harness.h"
#include "velk/testing/child_process.h"
#include "velk/testing/files.h"
#include "velk/testing/temp_dir.h"

namespace velk::fp_harness {
namespace {

namespace fs = std::filesystem;
using velk::testing::read_file;
using velk::testing::TempDir;
using velk::testing::write_file;

const fs::path kShippedRules = fs::path(VELK_SOURCE_DIR) / "resources" / "yara-rules";

class FpHarnessProgram : public ::testing::Test {
 protected:
  struct Outcome {
    // Stays -1 when the wait yields no exit code, so a check for 0, 1 or 2 fails.
    int status = -1;
    std::string out, err;
  };
  // Both streams go to fixed file names and are read only after the wait. The outcome holds
  // copies, so one test can call this repeatedly and still compare earlier results.
  Outcome run(const std::vector<std::string>& args) {
    velk::testing::ChildStart start;
    start.program = VELK_FP_HARNESS_PATH;
    start.args = args;
    start.env = velk::testing::environment_without({});
    start.out = tmp_.path() / "stdout";
    start.err = tmp_.path() / "stderr";
    Outcome o;
    const pid_t pid = velk::testing::start_child(start);
    o.status = velk::testing::wait_child(pid, std::chrono::minutes(2)).value_or(-1);
    o.out = read_file(start.out);
    o.err = read_file(start.err);
    return o;
  }
  fs::path corpus() const { return tmp_.path() / "corpus"; }
  TempDir tmp_;
};

TEST_F(FpHarnessProgram, WritesTheReportAndSummaryWithTheShippedRules) {
  write_file(corpus() / "plain.txt", "nothing to see");
  write_file(corpus() / "marker.txt", kMarkerContent);  // the shipped marker rule matches it
  const fs::path report = tmp_.path() / "o" / "r.json";
  const Outcome o = run({"--rules", kShippedRules.string(), "--out", report.string(), corpus().string()});
  ASSERT_EQ(o.status, 0) << o.err;
  // The summary's path is the report's with its extension replaced: r.json gives r.txt.
  const fs::path summary = tmp_.path() / "o" / "r.txt";
  const std::string text = read_file(summary);
  // The summary ends in the last hit's rule name without a newline, so the first "\n" here only
  // ends that line.
  EXPECT_EQ(o.out, text + "\nWrote " + report.string() + " and " + summary.string() + "\n");
  EXPECT_NE(text.find("\nFiles scanned: 2\nHits: 1\n"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with(" | VELK_FP_Harness_Benign_Marker")) << text;
  const std::string json = read_file(report);
  EXPECT_TRUE(json.starts_with("{\n  \"schema\": \"velk-fp-harness-v1\",\n  \"hostOs\": \"linux ")) << json;
  EXPECT_NE(json.find("\"eicarRules\": [\n      \"VELK_EICAR_Test_File\"\n    ]"), std::string::npos) << json;
  EXPECT_NE(json.find("\"readOnly\": true,\n  \"benchmark\": null\n}"), std::string::npos);
  EXPECT_EQ(o.err, "");

  // A report named .txt keeps its JSON: the summary goes beside it.
  const fs::path txt = tmp_.path() / "r.txt";
  ASSERT_EQ(run({"--rules", kShippedRules.string(), "--out", txt.string(), corpus().string()}).status, 0);
  EXPECT_TRUE(read_file(txt).starts_with("{\n"));
  EXPECT_TRUE(read_file(tmp_.path() / "r.txt.txt").starts_with("VELK false-positive harness (read-only)\n"));
}

TEST_F(FpHarnessProgram, FindsTheShippedRulesFromTheBuildFolderAndBenchmarksThePacks) {
  fs::create_directories(corpus());
  const fs::path report = tmp_.path() / "r.json";
  // With a limit of 0 and an empty corpus nothing is scanned; the rate and speed must still print
  // as zeros, not as the result of a division by zero.
  const Outcome o = run({"--out", report.string(), "--max-files", "0", "--benchmark", corpus().string()});
  ASSERT_EQ(o.status, 0) << o.err;
  const std::string json = read_file(report);
  EXPECT_NE(json.find("resources/yara-rules\",\n  \"rulePackSha256\""), std::string::npos) << json;
  EXPECT_NE(o.out.find("\nBenchmark packs: 1\n  pack=full fp_count=0 fp_rate=0.000000 files/s=0.0 "), std::string::npos)
      << o.out;

  // With an imported sub-folder and a manifest: three packs, positives counted.
  fs::copy(kShippedRules, tmp_.path() / "rules", fs::copy_options::recursive);
  write_file(tmp_.path() / "rules" / "imported" / "vendor.yar", "rule Vendor { strings: $v = \"vendor-needle\" condition: $v }");
  // Both expected rules are shipped ones. The packs holding them detect 2 positives, while the
  // imported pack, with only the vendor rule, detects 0.
  write_file(tmp_.path() / "m.json", R"({"schema": "x", "categories": [], "positives": [
      {"id": "e", "kind": "eicar", "expectRules": ["VELK_EICAR_Test_File"]},
      {"id": "m", "kind": "benign_marker", "expectRules": ["VELK_FP_Harness_Benign_Marker"]}]})");
  const Outcome b = run({"--rules", (tmp_.path() / "rules").string(), "--out", report.string(), "--benchmark",
                         "--manifest", (tmp_.path() / "m.json").string(), corpus().string()});
  ASSERT_EQ(b.status, 0) << b.err;
  const std::string with_packs = read_file(report);
  for (const char* id : {"full", "imported", "in_house"})
    EXPECT_NE(with_packs.find(std::string("\"packId\": \"") + id + "\""), std::string::npos) << id;
  EXPECT_NE(with_packs.find("\"positiveDetections\": 2,"), std::string::npos) << with_packs;
  EXPECT_NE(with_packs.find("\"positiveDetections\": 0,"), std::string::npos) << with_packs;  // the imported pack
}

TEST_F(FpHarnessProgram, ExitCodesOfHelpUsageAndFailedRuns) {
  // The help flag counts even where --rules would take its value.
  const Outcome help = run({"--rules", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, std::string(kUsage) + "\n");
  const Outcome unknown = run({"-x"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_EQ(unknown.err, "unknown flag: -x\n" + std::string(kUsage) + "\n");
  const fs::path missing = tmp_.path() / "no-rules";
  // A run that fails gives 1, unlike the 2 of a usage error, and must leave no report behind.
  const Outcome failed = run({"--rules", missing.string(), "--out", (tmp_.path() / "r.json").string()});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.err, "velk-fp-harness: Rules directory missing: " + missing.string() + "\n");
  EXPECT_FALSE(fs::exists(tmp_.path() / "r.json"));
}

TEST(FpHarnessImage, TheProgramFileNeverHoldsTheEicarStringInTheClear) {
  const std::string image = read_file(VELK_FP_HARNESS_PATH);
  // An empty image would pass the search below without proving anything.
  ASSERT_GT(image.size(), 0u);
  // Joined from two pieces, so this source does not hold the whole string either.
  const std::string needle = std::string("EICAR-STANDARD-") + "ANTIVIRUS-TEST-FILE";
  EXPECT_EQ(image.find(needle), std::string::npos);
}

}  // namespace
}  // namespace velk::fp_harness
