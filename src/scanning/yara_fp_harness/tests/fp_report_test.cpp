/*
 * Pins the text forms the false-positive harness produces and runs its benchmark on small rule
 * sets. The report tests start from one fixed report and compare its JSON and summary with literal
 * text, so a change of key order, spacing or number format fails here. The manifest test feeds
 * accepted and rejected texts to the parser. The benchmark tests write rules, corpus and manifest
 * into a temporary folder first, then run, and expect counts that follow from those files.
 */
#include <gtest/gtest.h>

#include "scanning/yara_fp_harness/fp_harness.h"
#include "velk/testing/files.h"
#include "velk/testing/temp_dir.h"

namespace velk::fp_harness {
namespace {

namespace fs = std::filesystem;
using velk::testing::TempDir;
using velk::testing::write_file;

// The quotes in the hit's path and the backslashes in the first root exercise JSON escaping, and
// the empty last list shows how an empty array is written. The benchmark stays unset, which the
// JSON gives as null and the summary leaves out.
FpHarnessReport sample_report() {
  FpHarnessReport r;
  r.host_os = "linux Linux";
  r.rules_dir = "rules";
  r.rule_pack_sha256 = std::string(64, 'a');
  r.started_at = "2026-01-02T03:04:05.120+00:00";
  r.elapsed_ms = 42;
  r.files_scanned = 1000;
  r.files_skipped = 2;
  r.roots = {"C:\\Windows\\System32", "/x"};
  r.hits = {{"/x/a \"q\"", std::string(64, 'b'), "Red"}};
  r.self_check = {"/tmp/velk-fp-selfcheck-1-2", true, {"Eicar"}, true, {}};
  return r;
}

TEST(FpReport, JsonKeepsItsKeyOrderAndForms) {
  FpHarnessReport r = sample_report();
  // The whole text is compared, so the two-blank indent, the one-line [] and the absence of a
  // final newline are fixed as well.
  EXPECT_EQ(report_json(r), R"({
  "schema": "velk-fp-harness-v1",
  "hostOs": "linux Linux",
  "rulesDir": "rules",
  "rulePackSha256": ")" + std::string(64, 'a') + R"(",
  "startedAt": "2026-01-02T03:04:05.120+00:00",
  "elapsedMs": 42,
  "filesScanned": 1000,
  "filesSkipped": 2,
  "roots": [
    "C:\\Windows\\System32",
    "/x"
  ],
  "hits": [
    {
      "path": "/x/a \"q\"",
      "sha256": ")" + std::string(64, 'b') + R"(",
      "rule": "Red"
    }
  ],
  "selfCheck": {
    "tempDir": "/tmp/velk-fp-selfcheck-1-2",
    "eicarDetected": true,
    "eicarRules": [
      "Eicar"
    ],
    "benignMarkerDetected": true,
    "benignRules": []
  },
  "readOnly": true,
  "benchmark": null
})");

  FpPackMetrics p;
  p.pack_id = "full";
  p.rules_dir = "rules";
  p.rule_pack_sha256 = std::string(64, 'c');
  p.rule_file_count = 3;
  p.false_positive_count = 3;
  // The figures agree with one another: 3 hits in 1000 files are 0.003, and 1000 files in 2000 ms
  // are 500 per second.
  p.false_positive_rate = 0.003;
  p.files_scanned = 1000;
  p.elapsed_ms = 2000;
  p.files_per_second = 500.0;
  FpPackMetrics zero = p;
  zero.pack_id = "in_house";
  zero.false_positive_rate = 0.0;
  r.benchmark = FpBenchmark{std::string(kBenchmarkSchema), std::nullopt, {p, zero}};
  const std::string json = report_json(r);
  // Fields that p does not set show their defaults: 0 for positiveDetections and filesSkipped,
  // null for peakRssBytes. The comma after the closing brace shows that a second pack follows.
  EXPECT_NE(json.find(R"(  "benchmark": {
    "schema": "velk-fp-benchmark-v1",
    "manifestPath": null,
    "packs": [
      {
        "packId": "full",
        "rulesDir": "rules",
        "rulePackSha256": ")" + std::string(64, 'c') + R"(",
        "ruleFileCount": 3,
        "positiveDetections": 0,
        "falsePositiveCount": 3,
        "falsePositiveRate": 0.003,
        "filesScanned": 1000,
        "filesSkipped": 0,
        "elapsedMs": 2000,
        "filesPerSecond": 500.0,
        "peakRssBytes": null
      },)"),
            std::string::npos)
      << json;
  // A rate of zero keeps its decimal point: 0.0, not 0.
  EXPECT_NE(json.find(R"("falsePositiveRate": 0.0,)"), std::string::npos);
  EXPECT_TRUE(json.ends_with("      }\n    ]\n  }\n}")) << json;
}

TEST(FpReport, TheSummaryListsPacksAndHitsOnlyWhenThereAreAny) {
  FpHarnessReport r = sample_report();
  const std::string head =
      "VELK false-positive harness (read-only)\n"
      "Host: linux Linux\n"
      "Rules: rules\n"
      "Rule pack SHA-256: " + std::string(64, 'a') + "\n"
      "Files scanned: 1000\n"
      "Hits: 1\n"
      "Elapsed: 42 ms\n"
      "Self-check: EICAR=true benign-marker=true";
  EXPECT_EQ(report_summary(r), head + "\n--- hits (path | sha256 | rule) ---\n/x/a \"q\" | " + std::string(64, 'b') + " | Red");
  FpPackMetrics p;
  p.pack_id = "full";
  p.false_positive_count = 3;
  p.false_positive_rate = 3.0 / 1000.0;
  p.files_per_second = 1000.0 / 2.0;
  p.elapsed_ms = 2000;
  // Without hits the whole hits section goes, heading included, while the count line in the head
  // stays and reads 0.
  r.hits.clear();
  r.benchmark = FpBenchmark{std::string(kBenchmarkSchema), "m.json", {p}};
  std::string expected = head;
  expected.replace(expected.find("Hits: 1"), 7, "Hits: 0");
  // The rate 3 / 1000 is shown with six decimals and the speed 1000 / 2 with one. The manifest
  // path is set but does not appear.
  EXPECT_EQ(report_summary(r),
            expected + "\nBenchmark packs: 1\n  pack=full fp_count=3 fp_rate=0.003000 files/s=500.0 elapsed_ms=2000 peak_rss=n/a");
}

TEST(FpReport, TheSummaryNeverTakesTheReportsPlace) {
  // Swapping the extension of r.txt for .txt would give the report's own name, so .txt is added
  // instead. r.TXT is treated alike, since a file system that ignores case would see one file. In
  // r.tar.gz only the last extension goes, and .json counts as a name without an extension.
  const std::pair<fs::path, fs::path> cases[] = {
      {"o/r.json", "o/r.txt"},   {"r", "r.txt"},           {"r.txt", "r.txt.txt"},
      {"a.b/r.tar.gz", "a.b/r.tar.txt"}, {"r.TXT", "r.TXT.txt"}, {".json", ".json.txt"},
  };
  for (const auto& [report, summary] : cases) EXPECT_EQ(summary_path_for(report), summary) << report;
  // Colons cannot stand in a Windows file name, so they become hyphens; the dot and the plus sign
  // stay.
  EXPECT_EQ(default_report_path("2026-01-02T03:04:05.5+00:00"), fs::path("velk-fp-harness-2026-01-02T03-04-05.5+00-00.json"));
}

TEST(FpManifest, ObjectsOrArraysWithUnknownKeysIgnored) {
  auto m = parse_manifest(R"({"extra": {"x": [1]}, "categories": [["os", "Windows", [{"label": "notepad", "sha256": null,
      "more": 1}, ["calc", "C:\\calc.exe"]]]], "schema": "s", "positives": [{"id": "p", "kind": "eicar",
      "expectRules": ["A", "B"], "note": "n", "what": true}, ["q", "benign_marker", []]]})");
  ASSERT_TRUE(m.ok()) << m.error();
  ASSERT_EQ(m.value().positives.size(), 2u);
  EXPECT_EQ(m.value().positives[0].expect_rules, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(m.value().positives[1].kind, "benign_marker");
  ASSERT_EQ(m.value().categories.size(), 1u);
  // This entry was given as an array, which fills the fields by position; it stops after the
  // second, so later fields may be left out.
  EXPECT_EQ(m.value().categories[0].entries[1].local_path, "C:\\calc.exe");
  EXPECT_TRUE(parse_manifest(R"(["s", [], []])").ok());
  // In turn: no categories, a category without entries, a second value after the document, a
  // number as schema, empty text and an unclosed array.
  for (const char* bad : {R"({"schema": "s", "positives": []})",
                          R"({"schema": "s", "positives": [], "categories": [{"id": "c", "description": "d"}]})",
                          R"({"schema": "s", "positives": [], "categories": []} {})",
                          R"({"schema": 1, "positives": [], "categories": []})", "", "["}) {
    auto failed = parse_manifest(bad);
    ASSERT_FALSE(failed.ok()) << bad;
    EXPECT_TRUE(failed.error().starts_with("manifest json: ")) << failed.error();
  }
}

// GoogleTest builds a new fixture for each test, so no rule or corpus file carries over from one
// test to the next.
class FpBenchmarkTest : public ::testing::Test {
 protected:
  fs::path rules() const { return tmp_.path() / "rules"; }
  fs::path corpus() const { return tmp_.path() / "corpus"; }
  fs::path manifest() const { return tmp_.path() / "manifest.json"; }
  // The failure is returned rather than asserted, so that tests can also check the error text.
  Result<FpBenchmark> bench(std::optional<fs::path> m = std::nullopt) {
    return run_benchmark(rules(), corpus_roots({corpus().string(), corpus().string()}), std::nullopt, m);
  }
  TempDir tmp_;
};

TEST_F(FpBenchmarkTest, PacksAreFullImportedAndInHouse) {
  write_file(rules() / "own.yar",
             "rule Marker { strings: $m = \"VELK_FP_HARNESS_BENIGN_MARKER_v1\" condition: $m }\n"
             "rule Red { strings: $r = \"red-needle\" condition: $r }");
  write_file(rules() / "imported" / "vendor.yar", "rule Blue { strings: $b = \"blue-needle\" condition: $b }");
  // This one file matches both Red and Blue, so the full pack gets two hits from it on each walk
  // and the other two packs one each.
  write_file(corpus() / "both.bin", "red-needle blue-needle");
  write_file(corpus() / "quiet.bin", "nothing");
  // Only m is meant to count, and one matching name out of its expected rules is enough. For e the
  // marker rule does not match the sample, o has a kind that is not counted, and none expects no
  // rule.
  write_file(manifest(), R"({"schema": "x", "categories": [], "positives": [
      {"id": "m", "kind": "benign_marker", "expectRules": ["Nope", "Marker"]},
      {"id": "e", "kind": "eicar", "expectRules": ["Marker"]},
      {"id": "o", "kind": "other", "expectRules": ["Marker"]},
      {"id": "none", "kind": "benign_marker", "expectRules": []}]})");
  auto b = bench(manifest());
  ASSERT_TRUE(b.ok()) << b.error();
  EXPECT_EQ(b.value().manifest_path, manifest().string());
  ASSERT_EQ(b.value().packs.size(), 3u);
  const FpPackMetrics &full = b.value().packs[0], &imported = b.value().packs[1], &own = b.value().packs[2];
  EXPECT_EQ(full.pack_id, "full");
  EXPECT_EQ(imported.pack_id, "imported");
  EXPECT_EQ(own.pack_id, "in_house");
  EXPECT_EQ(full.rule_file_count, 2u);
  EXPECT_EQ(imported.rule_file_count, 1u);
  EXPECT_EQ(own.rule_file_count, 1u);
  // The folder of each pack's first file in sorted order.
  EXPECT_EQ(full.rules_dir, (rules() / "imported").string());
  EXPECT_EQ(own.rules_dir, rules().string());
  // The corpus is walked twice over (two roots): every hit counts.
  EXPECT_EQ(full.false_positive_count, 4u);
  EXPECT_EQ(imported.false_positive_count, 2u);
  EXPECT_EQ(own.false_positive_count, 2u);
  EXPECT_EQ(full.files_scanned, 4u);
  EXPECT_EQ(full.files_skipped, 2u);
  // The rate is hits per scanned file, not the share of files hit: 4 hits / 4 scans = 1.0,
  // although quiet.bin matches nothing.
  EXPECT_DOUBLE_EQ(full.false_positive_rate, 1.0);
  EXPECT_EQ(full.positive_detections, 1u);
  EXPECT_EQ(imported.positive_detections, 0u);
  EXPECT_EQ(own.positive_detections, 1u);
  EXPECT_FALSE(full.peak_rss_bytes);
  EXPECT_NE(full.rule_pack_sha256, own.rule_pack_sha256);

  // Without a manifest no positive counts.
  auto plain = bench();
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE(plain.value().manifest_path);
  EXPECT_EQ(plain.value().packs[0].positive_detections, 0u);
}

TEST_F(FpBenchmarkTest, WithoutImportsOnlyFullAndAnEmptyImportFolderGivesInHouse) {
  write_file(rules() / "own.yar", "rule Red { strings: $r = \"red-needle\" condition: $r }");
  fs::create_directories(corpus());
  auto one = bench();
  ASSERT_TRUE(one.ok());
  ASSERT_EQ(one.value().packs.size(), 1u);
  EXPECT_EQ(one.value().packs[0].files_per_second, 0.0);  // nothing scanned
  // The folder's existence alone splits the packs. The imported pack has no rule file and is
  // dropped, and in_house is listed although it holds the same single file as full.
  fs::create_directories(rules() / "imported");
  auto two = bench();
  ASSERT_TRUE(two.ok());
  ASSERT_EQ(two.value().packs.size(), 2u);
  EXPECT_EQ(two.value().packs[1].pack_id, "in_house");
  EXPECT_EQ(two.value().packs[1].rule_file_count, 1u);
  EXPECT_NE(two.value().packs[0].rule_pack_sha256, two.value().packs[1].rule_pack_sha256);  // the id is hashed too

  // The categories key is missing, so the parser's failure must come through the benchmark with
  // its prefix intact.
  write_file(manifest(), R"({"schema": "x", "positives": []})");
  EXPECT_TRUE(bench(manifest()).error().starts_with("manifest json: "));
  EXPECT_TRUE(bench(tmp_.path() / "absent.json").error().starts_with((tmp_.path() / "absent.json").string() + ": "));
  // One rule file that does not compile fails the whole benchmark; it is not passed over.
  write_file(rules() / "imported" / "bad.yar", "rule {");
  EXPECT_TRUE(bench().error().starts_with("yara compile error: ")) << bench().error();
}

}  // namespace
}  // namespace velk::fp_harness
