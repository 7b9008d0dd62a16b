// bench_dravik_snapshot [FILES] [MAX_KIB]
//
// Generates a volume of FILES files (default 5,000) of random bytes whose
// sizes run from 1 KiB to MAX_KIB KiB (default 8,192) on a logarithmic
// scale, in folders of 100. In one run it takes a snapshot of it with
// snapshot_take (a copy, its digest and the manifest) beside `cp -a` of the
// volume followed by `sha256sum` of the copies; then it rewrites 5 % of the
// files and plans a restore with snapshot_restore_plan (a digest of every
// file) beside `sha256sum` of the volume. It prints the times and both
// ratios. Target: at most 1.1 × each.
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include <fmt/format.h>

#include "../common/bench_tree.h"
#include "dravik/snapshots.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5000;
  const double max_kib = argc > 2 ? std::max(1.0, std::atof(argv[2])) : 8192.0;
  const fs::path root = velk_bench::make_temp_root("velk-dravik-snapshot-bench");
  if (root.empty()) return 1;
  const fs::path volume = root / "volume";
  std::mt19937_64 rng(23);
  const double lo = std::log(1024.0), hi = std::log(max_kib * 1024.0);
  std::uint64_t total = 0;
  std::vector<fs::path> paths;
  for (int i = 0; i < files; ++i) {
    // Sizes spread over the whole range, mixed across folders.
    const double t = files == 1 ? 0.0 : static_cast<double>((i * 7919) % files) / (files - 1);
    const auto size = static_cast<std::uint64_t>(std::exp(lo + (hi - lo) * t));
    const fs::path p = volume / fmt::format("d{:03}", i / 100) / fmt::format("f{:05}.dat", i);
    fs::create_directories(p.parent_path());
    velk_bench::write_random_file(p, size, rng);
    paths.push_back(p);
    total += size;
  }
  ::sync();
  const double mb = static_cast<double>(total) / 1e6;

  const fs::path store = root / "store";
  const auto t0 = Clock::now();
  auto taken = velk::dravik::snapshot_take(store, volume, 1);
  const double take = velk_bench::seconds_since(t0);
  if (!taken) {
    std::fprintf(stderr, "snapshot: %s\n", taken.error().display().c_str());
    return 1;
  }
  const std::string copy_cmd = fmt::format(
      "cp -a '{0}' '{1}' && find '{1}' -type f -print0 | xargs -0 sha256sum > /dev/null", volume.string(),
      (root / "copied").string());
  const auto t1 = Clock::now();
  int rc = std::system(copy_cmd.c_str());
  const double copy_tool = velk_bench::seconds_since(t1);

  for (std::size_t i = 0; i < paths.size(); i += 20) velk_bench::write_random_file(paths[i], 4096, rng);
  ::sync();
  const auto t2 = Clock::now();
  auto plan = velk::dravik::snapshot_restore_plan(store, volume, 1);
  const double planned = velk_bench::seconds_since(t2);
  if (!plan) {
    std::fprintf(stderr, "plan: %s\n", plan.error().display().c_str());
    return 1;
  }
  const std::string hash_cmd =
      fmt::format("find '{0}' -type f -print0 | xargs -0 sha256sum > /dev/null", volume.string());
  const auto t3 = Clock::now();
  rc |= std::system(hash_cmd.c_str());
  const double hash_tool = velk_bench::seconds_since(t3);

  std::printf("%d files, %.1f MB in one volume:\n", files, mb);
  std::printf("  snapshot_take            : %.3f s (%.1f MB/s), %llu files\n", take, mb / take,
              static_cast<unsigned long long>(taken->files));
  std::printf("  cp -a + sha256sum        : %.3f s (%.1f MB/s)\n", copy_tool, mb / copy_tool);
  std::printf("  ratio take / tools       : %.2f (target at most 1.1)\n", take / copy_tool);
  std::printf("  snapshot_restore_plan    : %.3f s, %zu changes\n", planned, plan->changes.size());
  std::printf("  sha256sum of the volume  : %.3f s\n", hash_tool);
  std::printf("  ratio plan / sha256sum   : %.2f (target at most 1.1)\n", planned / hash_tool);
  const bool complete = taken->files == static_cast<std::uint64_t>(files);
  fs::remove_all(root);
  return rc != 0 || !complete ? 1 : 0;
}
