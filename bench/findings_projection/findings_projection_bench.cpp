// bench_findings_projection [FINDINGS] [KEYS]
//
// Writes a findings store of FINDINGS findings (default 100,000) spread over
// KEYS object keys (default 20,000), with mixed severities, verdicts and
// collectors so that every rule of the report fires somewhere. In one run it
// times project_sng (the store read included) with its JSON, the advisory
// report over the store (read, projection, rules, bounded check) with its
// JSON, and `jq -s 'group_by(.finding.objectKey)'` over the same file (left
// out when jq is not installed). It prints the times and the ratios to jq.
// Target: the projection and the report each within jq's time.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <fmt/format.h>

#include "../common/bench_tree.h"
#include "quarantine/findings/security_finding_store.h"
#include "skarn/panopticon/panopticon.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using velk_bench::seconds_since;

namespace {

constexpr const char* kCollectors[][2] = {
    {"vantrel", "vantrel_controlled_scan"}, {"persistence", "persist_audit"}, {"behaviour", "launch_watch"},
    {"defender", "defender_history"},       {"resident", "resident_hits"}};

void write_store(const fs::path& file, int findings, int keys) {
  std::mt19937_64 rng(7);
  std::ofstream out(file, std::ios::binary);
  std::string line;
  for (int i = 0; i < findings; ++i) {
    velk::SecurityFinding f;
    // unique ids, not in file order
    f.id = fmt::format("finding-{:08x}", static_cast<std::uint32_t>(static_cast<std::uint32_t>(i) * 2654435761u));
    f.title = "Detected program";
    f.detail = "A program matched a detection rule.";
    f.objectKey = fmt::format("C:\\Users\\field\\AppData\\Local\\Programs\\tool-{:05}\\tool.exe", rng() % keys);
    f.severity = static_cast<velk::Severity>(rng() % 5);
    f.confidence = static_cast<velk::Confidence>(rng() % 4);
    f.verdict = static_cast<velk::Verdict>(rng() % 4);
    const auto& c = kCollectors[rng() % 5];
    f.provenance.sourceKind = c[0];
    f.provenance.collectorId = c[1];
    if (rng() % 2) f.provenance.engine = "vantrel";
    f.provenance.rule = "rule-" + std::to_string(rng() % 100);
    f.provenance.observedAt = "2026-05-06T07:08:09+00:00";
    f.createdAt = "2026-05-06T07:08:10+00:00";
    line = velk::json::encode(velk::findings::PersistedSecurityFindingRecord{1, f});
    line += '\n';
    out.write(line.data(), static_cast<std::streamsize>(line.size()));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int findings = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100000;
  const int keys = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20000;
  const fs::path root = velk_bench::make_temp_root("velk-findings-projection-bench");
  if (root.empty()) return 1;
  ::setenv("OSTEL_SECURITY_FINDINGS_ROOT", (root / "store").c_str(), 1);
  const fs::path store = velk::findings::security_findings_path();
  write_store(store, findings, keys);
  const double mb = static_cast<double>(fs::file_size(store)) / 1e6;

  auto t0 = Clock::now();
  auto projection = velk::skarn::project_sng();
  const std::size_t projection_bytes = projection ? velk::json::encode(*projection).size() : 0;
  const double projection_s = seconds_since(t0);

  t0 = Clock::now();
  auto report = velk::skarn::panopticon_report();
  const std::size_t report_bytes = report ? velk::json::encode(*report).size() : 0;
  const double report_s = seconds_since(t0);
  if (!projection || !report) {
    std::fprintf(stderr, "projection or report failed: %s\n",
                 (!projection ? projection.error() : report.error()).c_str());
    fs::remove_all(root);
    return 1;
  }
  std::size_t with_llm = 0;
  for (const auto& v : report->verdicts) with_llm += v.llm ? 1 : 0;

  std::printf("%d findings in %d keys (%.1f MB store): %u clusters, %zu with a local answer\n", findings, keys, mb,
              projection->cluster_count, with_llm);
  std::printf("  project_sng + JSON   : %.3f s (%.1f MB written)\n", projection_s, projection_bytes / 1e6);
  std::printf("  advisory report + JSON: %.3f s (%.1f MB written)\n", report_s, report_bytes / 1e6);
  std::printf("  peak RSS: %ld KiB\n", velk_bench::peak_rss_kib());

  if (std::system("command -v jq >/dev/null 2>&1") != 0) {
    std::printf("  jq: not installed, skipped\n");
  } else {
    const std::string cmd = fmt::format("jq -s 'group_by(.finding.objectKey)' '{}' >/dev/null", store.string());
    t0 = Clock::now();
    const int rc = std::system(cmd.c_str());
    const double jq_s = seconds_since(t0);
    if (rc != 0) std::fprintf(stderr, "command failed: %s\n", cmd.c_str());
    std::printf("  jq -s group_by        : %.3f s\n", jq_s);
    std::printf("  ratio projection/jq: %.2f, report/jq: %.2f (target <= 1.00)\n", projection_s / jq_s,
                report_s / jq_s);
  }
  fs::remove_all(root);
  return 0;
}
