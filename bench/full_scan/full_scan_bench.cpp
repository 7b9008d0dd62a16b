// The sweep's walk of a generated tree (20,000 files by default) with the
// benchmark rule set and auto-respond off, compared in the same run with the
// yara command line and then sha256sum over the same tree: the walk judges
// every file by its rules and hashes it for the engine, so the two tools
// together are the closest standard pair. Target: within 1.5 times their sum.
//
//   bench_full_scan [files=20000] [kib-per-file=16]
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "../common/bench_tree.h"
#include "../common/installed_program.h"
#include "protection/resident/resident_bootstrap.h"
#include "scanning/av_criteria/scan.h"
#include "scanning/rules/rules.h"

namespace fs = std::filesystem;
using velk_bench::seconds_since;

namespace {

double run_sha256sum(const fs::path& corpus) {
  const std::string cmd =
      fmt::format("find '{}' -type f -print0 | xargs -0 sha256sum > /dev/null", corpus.string());
  const auto t0 = std::chrono::steady_clock::now();
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "sha256sum exited with an error\n");
  return seconds_since(t0);
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int kib = argc > 2 ? std::atoi(argv[2]) : 16;

  const fs::path root = velk_bench::make_temp_root("velk-full-scan-bench");
  if (root.empty()) return 1;
  const velk_bench::InstalledProgram program(root);
  const fs::path rules_dir = root / "resources" / "yara-rules";
  const fs::path corpus = root / "corpus";
  fs::create_directories(rules_dir);
  std::ofstream(rules_dir / "bench.yar") << velk_bench::rule_source();
  const std::uint64_t total = velk_bench::write_tree(corpus, files, kib).bytes;

  if (chdir(root.c_str()) != 0) return 1;
  setenv("VELK_SCAN_EXT_DIR", (root / "scan-ext").c_str(), 1);
  setenv("LOCALAPPDATA", (root / "local").c_str(), 1);
  setenv("VELK_RESIDENT_RUNTIME", (root / "runtime").c_str(), 1);
  setenv("VELK_RESIDENT_PREFS", (root / "resident-prefs.json").c_str(), 1);
  velk::ResidentPrefs prefs;
  prefs.background_auto_quarantine = false;  // auto-respond off: detections stay in place
  if (auto st = velk::write_resident_prefs(prefs); !st.ok()) return 1;
  if (auto rules = velk::rules_slot(); !rules.ok()) {
    std::fprintf(stderr, "rules: %s\n", rules.error().c_str());
    return 1;
  }

  const double cpu0 = velk_bench::cpu_seconds();
  auto t0 = std::chrono::steady_clock::now();
  const velk::FullScanReport report = velk::full_scan_walk({corpus}, {static_cast<std::uint64_t>(files), 600, 24});
  const double ours = seconds_since(t0);
  const double ours_cpu = velk_bench::cpu_seconds() - cpu0;

  const velk_bench::YaraRun yara = velk_bench::run_yara(1, rules_dir / "bench.yar", corpus);
  const double sha = run_sha256sum(corpus);
  const double theirs = yara.seconds + sha;

  const double mib = static_cast<double>(total) / (1024.0 * 1024.0);
  fmt::print("corpus: {} files, {:.1f} MiB; rules: 201\n", files, mib);
  fmt::print("velk full scan walk : {:.3f} s  {:8.1f} MiB/s  {} (processor {:.2f} s)\n", ours, mib / ours,
             report.summary, ours_cpu);
  fmt::print("yara -r -p 1        : {:.3f} s  hits {}\n", yara.seconds, yara.lines);
  fmt::print("sha256sum           : {:.3f} s\n", sha);
  fmt::print("ratio velk/(yara+sha256sum) (time): {:.2f}  (target <= 1.50)\n", ours / theirs);
  fmt::print("peak RSS: {} KiB\n", velk_bench::peak_rss_kib());

  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
