// bench_snapshot_trap [FILES] [MAX_MIB]
//
// Generates FILES files (default 500) of random bytes whose sizes run from
// 1 KiB to MAX_MIB MiB (default 16) on a logarithmic scale, spread over the
// start folder and six levels of subfolders. In one run it freezes the tree
// with the snapshot trap (a copy-on-write clone or a copy of every file and
// the SHA-256 of each frozen copy) and, beside it, runs
// `cp -r --reflink=auto` followed by `sha256sum` over the copy. It prints both
// times and their ratio. Target: at most 1.3 × the standard tools.
#include <unistd.h>

#include <chrono>
#include <cmath>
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
#include "protection/realtime/snapshot_trap/snapshot_trap.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using velk_bench::seconds_since;

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::max(1, std::atoi(argv[1])) : 500;
  const double max_mib = argc > 2 ? std::max(1.0, std::atof(argv[2])) : 16.0;
  const fs::path root = velk_bench::make_temp_root("velk-snapshot-trap-bench");
  if (root.empty()) return 1;

  // Folders d1 .. d1/d2/.../d6 below the start; file i lies at depth i % 7.
  std::vector<fs::path> levels{root / "docs"};
  for (int d = 1; d <= 6; ++d) levels.push_back(levels.back() / fmt::format("d{}", d));
  fs::create_directories(levels.back());
  std::mt19937_64 rng(7);
  const double lo = std::log(1024.0), hi = std::log(max_mib * 1048576.0);
  std::uint64_t total = 0;
  for (int i = 0; i < files; ++i) {
    const double t = files == 1 ? 0.0 : static_cast<double>(i) / (files - 1);
    const auto size = static_cast<std::uint64_t>(std::exp(lo + (hi - lo) * t));
    velk_bench::write_random_file(levels[static_cast<std::size_t>(i % 7)] / fmt::format("file{:04}.bin", i), size, rng);
    total += size;
  }
  ::sync();
  const double mb = static_cast<double>(total) / 1e6;

  const fs::path frozen = root / "frozen";
  fs::create_directories(frozen);
  std::vector<std::string> lines;
  std::uint64_t counter = 0;
  const auto t0 = Clock::now();
  const std::error_code ec = velk::realtime::snapshot_trap_freeze(root / "docs", frozen, "", lines, counter, 0);
  const double ours = seconds_since(t0);
  if (ec) std::fprintf(stderr, "freeze failed: %s\n", ec.message().c_str());

  const std::string cmd = fmt::format(
      "cp -r --reflink=auto '{0}' '{1}' && find '{1}' -type f -print0 | xargs -0 sha256sum > /dev/null",
      (root / "docs").string(), (root / "copied").string());
  const auto t1 = Clock::now();
  const int rc = std::system(cmd.c_str());
  const double tool = seconds_since(t1);
  if (rc != 0) std::fprintf(stderr, "command failed: %s\n", cmd.c_str());

  std::printf("%d files, %.1f MB in 7 levels:\n", files, mb);
  std::printf("  snapshot trap freeze            : %.3f s (%.1f MB/s), %zu lines\n", ours, mb / ours, lines.size());
  std::printf("  cp -r --reflink=auto + sha256sum: %.3f s (%.1f MB/s)\n", tool, mb / tool);
  std::printf("  ratio freeze / tools: %.2f (target at most 1.3)\n", ours / tool);
  fs::remove_all(root);
  return ec || rc != 0 || lines.size() != static_cast<std::size_t>(std::min(files, 501)) ? 1 : 0;
}
