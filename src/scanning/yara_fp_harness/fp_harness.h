// velk-fp-harness: which files of a clean installation would the rules flag?
//
// One run compiles every rule file of a rules folder into one rule set,
// proves with a self-check that the set detects the EICAR test bytes and a
// harmless marker file, then scans every regular file below the corpus roots
// (C:\Windows\System32, C:\Program Files and any extra roots) and records each
// matching rule as a hit. It writes a JSON report and a text summary beside
// it; with --benchmark it also measures each rule pack (full, imported,
// in_house). It never changes, moves or deletes a scanned file.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velk/base/json/codec.h"
#include "velk/base/result.h"

namespace velk::fp_harness {

inline constexpr std::string_view kReportSchema = "velk-fp-harness-v1";
inline constexpr std::string_view kBenchmarkSchema = "velk-fp-benchmark-v1";
inline constexpr std::string_view kMarkerFileName = "benign-marker.txt";
inline constexpr std::string_view kMarkerContent = "VELK_FP_HARNESS_BENIGN_MARKER_v1";
// Files above this size are never read by the scanner.
inline constexpr std::uint64_t kMaxScanBytes = 1048576;
// The desktop program's folder in the source tree.
inline constexpr std::string_view kSourceTreeFolder = "ostel";
inline constexpr std::string_view kWindowsSystemRoot = "C:\\Windows\\System32";
inline constexpr std::string_view kProgramFilesRoot = "C:\\Program Files";
inline constexpr std::string_view kUsage =
    "Usage: velk-fp-harness [--rules DIR] [--out PATH.json] [--max-files N] [--benchmark] [--manifest PATH] "
    "[EXTRA_ROOT ...]\n"
    "Scans OS corpus roots plus any extra directories. Read-only; never quarantines.\n"
    "--benchmark adds per-pack FP rate and scan cost metrics (JSON field `benchmark`).\n"
    "Writes JSON report and a .txt summary next to the JSON path.";

// The 68 bytes of the EICAR test string, unscrambled once per process.
std::span<const std::uint8_t> eicar_bytes();

// ---- options ----------------------------------------------------------------

struct HarnessOptions {
  std::optional<std::filesystem::path> rules_dir;
  std::optional<std::filesystem::path> out;
  std::optional<std::uint64_t> max_files;
  bool benchmark = false;
  std::optional<std::filesystem::path> manifest;
  std::vector<std::string> extra_roots;
};

// The options, or the exit code (0 for help, 2 for an error) after the
// messages were written to `err`.
struct ParsedArgs {
  std::optional<HarnessOptions> options;
  int exit_code = 0;
};
ParsedArgs parse_harness_args(std::span<const std::string> args, std::ostream& err);

// The shipped rules folder: beside the program or in the working folder's
// source tree; the relative "ostel/resources/yara-rules" when none exists.
std::filesystem::path locate_rules_dir();

// C:\Windows\System32, C:\Program Files, then the extra roots.
std::vector<std::string> corpus_roots(const std::vector<std::string>& extra_roots);

// ---- the rule engine --------------------------------------------------------

// One compiled rule set; every scan makes a fresh scanner over it.
class HarnessRules;
using HarnessRuleSet = std::shared_ptr<const HarnessRules>;

// The source compiled into the default namespace. Failure: "yara compile
// error: " and the compiler's messages.
Result<HarnessRuleSet> compile_rule_source(std::string_view source);
// Identifiers of the matching rules in the engine's order; empty when
// nothing matches or the scan fails.
std::vector<std::string> scan_bytes_matches(const HarnessRules& rules, std::span<const std::uint8_t> bytes);
// The same for a regular file of at most kMaxScanBytes (links followed);
// anything else is not scanned.
std::vector<std::string> scan_file_matches(const HarnessRules& rules, const std::filesystem::path& path);

// ---- records ----------------------------------------------------------------

struct FpHit {
  std::string path;
  std::string sha256;
  std::string rule;
  friend bool operator==(const FpHit&, const FpHit&) = default;
};

struct FpSelfCheck {
  std::string temp_dir;
  bool eicar_detected = false;
  std::vector<std::string> eicar_rules;
  bool benign_marker_detected = false;
  std::vector<std::string> benign_rules;
};

struct FpPackMetrics {
  std::string pack_id;
  std::string rules_dir;
  std::string rule_pack_sha256;
  std::uint32_t rule_file_count = 0;
  std::uint32_t positive_detections = 0;
  std::uint64_t false_positive_count = 0;
  double false_positive_rate = 0.0;
  std::uint64_t files_scanned = 0;
  std::uint64_t files_skipped = 0;
  std::uint64_t elapsed_ms = 0;
  double files_per_second = 0.0;
  std::optional<std::uint64_t> peak_rss_bytes;
};

struct FpBenchmark {
  std::string schema = std::string(kBenchmarkSchema);
  std::optional<std::string> manifest_path;
  std::vector<FpPackMetrics> packs;
};

struct FpHarnessReport {
  std::string schema = std::string(kReportSchema);
  std::string host_os;
  std::string rules_dir;
  std::string rule_pack_sha256;
  std::string started_at;
  std::uint64_t elapsed_ms = 0;
  std::uint64_t files_scanned = 0;
  std::uint64_t files_skipped = 0;
  std::vector<std::string> roots;
  std::vector<FpHit> hits;
  FpSelfCheck self_check;
  bool read_only = true;
  std::optional<FpBenchmark> benchmark;
};

// The clean-corpus manifest: objects with keys in any order (unknown keys
// ignored) or arrays of the values in field order.
struct FpManifestEntry {
  std::string label;
  std::optional<std::string> local_path;
  std::optional<std::string> download_url;
  std::optional<std::string> sha256;
};
struct FpManifestCategory {
  std::string id;
  std::string description;
  std::vector<FpManifestEntry> entries;
};
struct FpManifestPositive {
  std::string id;
  std::string kind;
  std::vector<std::string> expect_rules;
  std::optional<std::string> note;
};
struct FpCleanCorpusManifest {
  std::string schema;
  std::vector<FpManifestPositive> positives;
  std::vector<FpManifestCategory> categories;
};

// The manifest from its text; failure: "manifest json: " and the reason.
Result<FpCleanCorpusManifest> parse_manifest(std::string_view text);

// ---- the run ----------------------------------------------------------------

// "windows " / "linux " and the OS variable, or "Windows" / "Linux".
std::string host_os_text();

struct RootWalk {
  std::uint64_t files_scanned = 0;
  std::uint64_t skipped = 0;
  std::vector<FpHit> hits;
};
// Walks one root depth first; with a budget, stops once `remaining` files
// were scanned. Each folder is entered once (by its identity), and only
// regular files reach the scanner.
RootWalk walk_corpus_root(const std::string& root, const HarnessRules& rules, bool budgeted, std::uint64_t remaining);

// Every root in order with one budget across them; a root without metadata
// counts as skipped. All hits are kept, in the order found.
RootWalk walk_corpus_roots(const std::vector<std::string>& roots, const HarnessRules& rules,
                           std::optional<std::uint64_t> budget);

// The rule files of `folder` (any depth), sorted by path component by
// component. Failure: the system's error text.
Result<std::vector<std::filesystem::path>> sorted_rule_files(const std::filesystem::path& folder);

// The run: digest, compile, self-check, the corpus walk, the report (without
// a benchmark block). Failure: the text printed after "velk-fp-harness: ".
Result<FpHarnessReport> run_harness(const std::filesystem::path& rules_dir, const std::vector<std::string>& roots,
                                    std::optional<std::uint64_t> max_files);

// How many manifest positives the rules detect.
std::uint32_t count_positive_detections(const HarnessRules& rules, const std::vector<FpManifestPositive>& positives);

// The benchmark block: one compile and one corpus walk per pack.
Result<FpBenchmark> run_benchmark(const std::filesystem::path& rules_dir, const std::vector<std::string>& roots,
                                  std::optional<std::uint64_t> max_files,
                                  const std::optional<std::filesystem::path>& manifest);

// ---- output -----------------------------------------------------------------

// The pretty-printed JSON report.
std::string report_json(const FpHarnessReport& report);
// The text summary, without a final line break.
std::string report_summary(const FpHarnessReport& report);
// The report path's summary: extension replaced by "txt", or ".txt" added
// when it has none or already is "txt".
std::filesystem::path summary_path_for(const std::filesystem::path& report_path);
// "velk-fp-harness-" + startedAt with ":" as "-" + ".json".
std::filesystem::path default_report_path(std::string_view started_at);

// The whole program (arguments after the program name): its exit code.
int fp_harness_main(std::span<const std::string> args, std::ostream& out, std::ostream& err);

}  // namespace velk::fp_harness

template <>
struct velk::json::RecordShape<velk::fp_harness::FpHit> {
  using T = velk::fp_harness::FpHit;
  static constexpr std::string_view name = "FpHit";
  static constexpr auto fields = std::tuple{field("path", &T::path), field("sha256", &T::sha256), field("rule", &T::rule)};
};

template <>
struct velk::json::RecordShape<velk::fp_harness::FpSelfCheck> {
  using T = velk::fp_harness::FpSelfCheck;
  static constexpr std::string_view name = "FpSelfCheck";
  static constexpr auto fields = std::tuple{
      field("tempDir", &T::temp_dir), field("eicarDetected", &T::eicar_detected), field("eicarRules", &T::eicar_rules),
      field("benignMarkerDetected", &T::benign_marker_detected), field("benignRules", &T::benign_rules)};
};

template <>
struct velk::json::RecordShape<velk::fp_harness::FpPackMetrics> {
  using T = velk::fp_harness::FpPackMetrics;
  static constexpr std::string_view name = "FpPackMetrics";
  static constexpr auto fields = std::tuple{field("packId", &T::pack_id),
                                            field("rulesDir", &T::rules_dir),
                                            field("rulePackSha256", &T::rule_pack_sha256),
                                            field("ruleFileCount", &T::rule_file_count),
                                            field("positiveDetections", &T::positive_detections),
                                            field("falsePositiveCount", &T::false_positive_count),
                                            field("falsePositiveRate", &T::false_positive_rate),
                                            field("filesScanned", &T::files_scanned),
                                            field("filesSkipped", &T::files_skipped),
                                            field("elapsedMs", &T::elapsed_ms),
                                            field("filesPerSecond", &T::files_per_second),
                                            nullable_field("peakRssBytes", &T::peak_rss_bytes)};
};

template <>
struct velk::json::RecordShape<velk::fp_harness::FpBenchmark> {
  using T = velk::fp_harness::FpBenchmark;
  static constexpr std::string_view name = "FpBenchmark";
  static constexpr auto fields = std::tuple{field("schema", &T::schema), nullable_field("manifestPath", &T::manifest_path),
                                            field("packs", &T::packs)};
};

template <>
struct velk::json::RecordShape<velk::fp_harness::FpHarnessReport> {
  using T = velk::fp_harness::FpHarnessReport;
  static constexpr std::string_view name = "FpHarnessReport";
  static constexpr auto fields = std::tuple{field("schema", &T::schema),
                                            field("hostOs", &T::host_os),
                                            field("rulesDir", &T::rules_dir),
                                            field("rulePackSha256", &T::rule_pack_sha256),
                                            field("startedAt", &T::started_at),
                                            field("elapsedMs", &T::elapsed_ms),
                                            field("filesScanned", &T::files_scanned),
                                            field("filesSkipped", &T::files_skipped),
                                            field("roots", &T::roots),
                                            field("hits", &T::hits),
                                            field("selfCheck", &T::self_check),
                                            field("readOnly", &T::read_only),
                                            nullable_field("benchmark", &T::benchmark)};
};

template <>
struct velk::json::RecordShape<velk::fp_harness::FpManifestEntry> {
  using T = velk::fp_harness::FpManifestEntry;
  static constexpr std::string_view name = "FpManifestEntry";
  static constexpr bool accepts_array = true;
  static constexpr auto fields =
      std::tuple{field("label", &T::label), nullable_field("localPath", &T::local_path),
                 nullable_field("downloadUrl", &T::download_url), nullable_field("sha256", &T::sha256)};
};

template <>
struct velk::json::RecordShape<velk::fp_harness::FpManifestCategory> {
  using T = velk::fp_harness::FpManifestCategory;
  static constexpr std::string_view name = "FpManifestCategory";
  static constexpr bool accepts_array = true;
  static constexpr auto fields = std::tuple{field("id", &T::id), field("description", &T::description),
                                            field("entries", &T::entries)};
};

template <>
struct velk::json::RecordShape<velk::fp_harness::FpManifestPositive> {
  using T = velk::fp_harness::FpManifestPositive;
  static constexpr std::string_view name = "FpManifestPositive";
  static constexpr bool accepts_array = true;
  static constexpr auto fields = std::tuple{field("id", &T::id), field("kind", &T::kind),
                                            field("expectRules", &T::expect_rules), nullable_field("note", &T::note)};
};

template <>
struct velk::json::RecordShape<velk::fp_harness::FpCleanCorpusManifest> {
  using T = velk::fp_harness::FpCleanCorpusManifest;
  static constexpr std::string_view name = "FpCleanCorpusManifest";
  static constexpr bool accepts_array = true;
  static constexpr auto fields = std::tuple{field("schema", &T::schema), field("positives", &T::positives),
                                            field("categories", &T::categories)};
};
