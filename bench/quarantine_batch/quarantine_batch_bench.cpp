// bench_quarantine_batch [FILES] [KIB]
//
// Generates FILES files of KIB KiB (default 1,000 × 64 KiB) of random bytes
// three times. In one run it quarantines the first copy with one
// quarantine_batch_move of every file (path guard, size estimate, journal
// written once, each file sealed while it is copied in beside its sidecar,
// one flush for them all, sources removed, manifest, value-ledger note), the
// second as one folder in one batch move,
// then a batch move that seals the folder's files, and copies the third with `cp -r` and `sync`. It prints the times and the
// ratios to cp -r + sync; a folder's files are sealed by the next batch move, timed
// apart. Target: within 5 × cp -r + sync.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "../common/bench_tree.h"
#include "quarantine/sets/sets.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using velk_bench::seconds_since;

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
  const std::uint64_t kib = argc > 2 ? static_cast<std::uint64_t>(std::max(1, std::atoi(argv[2]))) : 64;
  const fs::path root = velk_bench::make_temp_root("velk-quarantine-batch-bench");
  if (root.empty()) return 1;
  ::setenv("VELK_REMOVAL_STATE", (root / "state").c_str(), 1);
  ::setenv("LOCALAPPDATA", (root / "local").c_str(), 1);
  ::setenv("OSTEL_QUARANTINE_ROOT", (root / "q").c_str(), 1);
  ::setenv("OSTEL_LEDGER_ROOT", (root / "ledger").c_str(), 1);

  std::vector<std::string> paths;
  for (const char* side : {"files", "folder", "copy"}) {
    std::mt19937_64 rng(42);  // every side holds the same bytes
    fs::create_directories(root / side / "data");
    for (int i = 0; i < files; ++i) {
      const fs::path p = root / side / "data" / fmt::format("f{:05}.bin", i);
      velk_bench::write_random_file(p, kib * 1024, rng);
      if (std::strcmp(side, "files") == 0) paths.push_back(p.string());
    }
  }
  ::sync();
  const double mb = static_cast<double>(files) * static_cast<double>(kib) / 1024.0;

  double c0 = velk_bench::cpu_seconds();
  auto t0 = Clock::now();
  const auto each = velk::quarantine::quarantine_batch_move(paths, "bench", "benchmark");
  const double each_s = seconds_since(t0);
  const double each_cpu = velk_bench::cpu_seconds() - c0;
  c0 = velk_bench::cpu_seconds();
  t0 = Clock::now();
  const auto folder = velk::quarantine::quarantine_batch_move({(root / "folder" / "data").string()}, "bench", "benchmark");
  const double folder_s = seconds_since(t0);
  const double folder_cpu = velk_bench::cpu_seconds() - c0;
  // The folder's files stay plain until the next batch move seals them.
  t0 = Clock::now();
  const auto sweep = velk::quarantine::quarantine_batch_move({"C:\\Windows\\x"}, "bench", "benchmark");
  const double sweep_s = seconds_since(t0);
  const double cc0 = velk_bench::cpu_seconds(true);
  t0 = Clock::now();
  const std::string cmd =
      fmt::format("cp -r '{}' '{}' && sync", (root / "copy" / "data").string(), (root / "copy" / "data-copy").string());
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "command failed: %s\n", cmd.c_str());
  const double cp_s = seconds_since(t0);
  const double cp_cpu = velk_bench::cpu_seconds(true) - cc0;

  std::printf("%d files of %llu KiB (%.1f MB):\n", files, static_cast<unsigned long long>(kib), mb);
  std::printf("  batch move of the files:  %.2f s (%.0f files/s, %.1f MB/s) %s\n", each_s, files / each_s, mb / each_s,
              each.summary.c_str());
  std::printf("  batch move of the folder: %.2f s (%.1f MB/s) %s\n", folder_s, mb / folder_s, folder.summary.c_str());
  std::printf("  next batch sealing them:  %.2f s (%s)\n", sweep_s, sweep.summary.c_str());
  std::printf("  cp -r + sync:             %.2f s (%.1f MB/s)\n", cp_s, mb / cp_s);
  std::printf("  ratio files / cp: %.2f, folder / cp: %.2f, folder + its sealing / cp: %.2f (target 5)\n",
              each_s / cp_s, folder_s / cp_s, (folder_s + sweep_s) / cp_s);
  std::printf("  processor: files %.2f s, folder %.2f s, cp -r + sync %.2f s; ratio files / cp: %.2f, folder / cp: %.2f\n",
              each_cpu, folder_cpu, cp_cpu, each_cpu / cp_cpu, folder_cpu / cp_cpu);
  fs::remove_all(root);
  return each.ok && folder.ok ? 0 : 1;
}
