// Content scan of a generated tree with 200 generated rules plus EICAR,
// compared in the same run with `yara -r -p N` over the same tree and rules.
//
//   bench_yara_scan [files=2000] [kib-per-file=64] [threads=8]
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../common/bench_tree.h"
#include "../common/installed_program.h"
#include "scanning/rules/rules.h"
#include "velk/testing/samples.h"

namespace fs = std::filesystem;
using velk::testing::eicar;
using velk_bench::seconds_since;


int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int kib = argc > 2 ? std::atoi(argv[2]) : 64;
  // The count stays between 1 and kMaxScanThreads, so text that atoi reads as 0 still gives one
  // thread rather than an empty pool that would scan nothing.
  const int threads = std::clamp(argc > 3 ? std::atoi(argv[3]) : 8, 1, velk::kMaxScanThreads);

  const fs::path root = velk_bench::make_temp_root("velk-yara-bench");
  if (root.empty()) return 1;
  const velk_bench::InstalledProgram program(root);
  const fs::path rules_dir = root / "resources" / "yara-rules";
  const fs::path corpus = root / "corpus";
  fs::create_directories(rules_dir);
  const std::string source = velk_bench::rule_source();
  std::ofstream(rules_dir / "bench.yar") << source;

  const velk_bench::Tree tree = velk_bench::write_tree(corpus, files, kib, eicar(), 100);
  const std::vector<fs::path>& paths = tree.paths;
  const std::uint64_t total = tree.bytes;

  // Our scan: rules found through the working folder, as in a development tree.
  if (chdir(root.c_str()) != 0) return 1;
  // Set while no scan thread of this program is running yet, because changing the environment is
  // not safe while other threads read it.
  setenv("VELK_SCAN_EXT_DIR", (root / "scan-ext").c_str(), 1);
  auto t_compile = std::chrono::steady_clock::now();
  // Getting the rules is timed on its own and before the pool starts, so that its cost shows as
  // compile time and stays out of the scan time.
  auto rules = velk::rules_slot();
  if (!rules.ok()) {
    std::fprintf(stderr, "rules: %s\n", rules.error().c_str());
    return 1;
  }
  const double compile_s = seconds_since(t_compile);

  // The threads share this counter as their work queue: fetch_add gives each index to exactly one
  // thread. With 3 paths and 2 threads, indexes 0, 1 and 2 are scanned, and 3 and 4 end the two
  // loops.
  std::atomic<std::size_t> next{0};
  std::atomic<std::uint64_t> hits{0}, failures{0};
  const double cpu0 = velk_bench::cpu_seconds();
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (std::size_t i; (i = next.fetch_add(1)) < paths.size();) {
        auto r = velk::scan_content(paths[i], 3);
        // Adds the number of results, not of files, so a file with two results counts twice.
        if (r.ok()) hits += r.value().size();
        else ++failures;
      }
    });
  }
  // The threads use the locals of main by reference, so they must end before the clock and the
  // counters are read.
  for (auto& th : pool) th.join();
  const double ours = seconds_since(t0);
  // The difference leaves out the processor time spent on making the corpus and getting the rules.
  const double ours_cpu = velk_bench::cpu_seconds() - cpu0;

  // The yara command line with the same rules and thread count.
  const velk_bench::YaraRun yara = velk_bench::run_yara(threads, rules_dir / "bench.yar", corpus);
  const double theirs = yara.seconds;
  const std::uint64_t yara_lines = yara.lines;
  const double theirs_cpu = velk_bench::cpu_seconds(true);

  const double mib = static_cast<double>(total) / (1024.0 * 1024.0);
  // The 201 is written out, not counted from the rule source, so it must change together with the
  // rules.
  fmt::print("corpus: {} files, {:.1f} MiB; rules: 201; threads: {}; compile {:.3f} s\n", files, mib, threads, compile_s);
  fmt::print("velk scan_content : {:.3f} s  {:8.1f} MiB/s  hits {} failures {}\n", ours, mib / ours, hits.load(),
             failures.load());
  fmt::print("yara -r -p {:<2}    : {:.3f} s  {:8.1f} MiB/s  hits {}\n", threads, theirs, mib / theirs, yara_lines);
  fmt::print("ratio velk/yara (time): {:.2f} (target <= 0.50)\n", ours / theirs);
  fmt::print("processor time: velk {:.2f} s, yara {:.2f} s, ratio {:.2f}\n", ours_cpu, theirs_cpu, ours_cpu / theirs_cpu);
  fmt::print("peak RSS: {} KiB\n", velk_bench::peak_rss_kib());

  std::error_code ec;
  // With an error code a failed cleanup does not throw, and the results already printed stand.
  fs::remove_all(root, ec);
  return 0;
}
