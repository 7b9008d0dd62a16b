// bench_mosk_protect [FILES] [MAX_KIB]
//
// Generates FILES files (default 2,000) of random bytes whose sizes run from
// 1 KiB to MAX_KIB KiB (default 1,024) on a logarithmic scale in one
// protected folder. In one run it copies them into the protected-write cache
// with protect_write (a copy and the SHA-256 of every file, read once) and,
// beside it, runs `cp` of the folder followed by `sha256sum` of the copies.
// It prints both times and their ratio. Target: at most 1.0 × the tools.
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
#include "velk/mosk/runtime.h"
#include "velk/mosk/write_cache.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
  const double max_kib = argc > 2 ? std::max(1.0, std::atof(argv[2])) : 1024.0;
  const fs::path root = velk_bench::make_temp_root("velk-mosk-protect-bench");
  if (root.empty()) return 1;
  const fs::path docs = root / "Documents";
  fs::create_directories(docs);
  std::mt19937_64 rng(11);
  const double lo = std::log(1024.0), hi = std::log(max_kib * 1024.0);
  std::uint64_t total = 0;
  for (int i = 0; i < files; ++i) {
    const double t = files == 1 ? 0.0 : static_cast<double>(i) / (files - 1);
    const auto size = static_cast<std::uint64_t>(std::exp(lo + (hi - lo) * t));
    velk_bench::write_random_file(docs / fmt::format("file{:04}.dat", i), size, rng);
    total += size;
  }
  ::sync();
  const double mb = static_cast<double>(total) / 1e6;

  velk::mosk::MoskRuntime rt;
  rt.config.protected_roots = {docs};
  auto cache = velk::mosk::open_write_cache(root / "protected-writes", velk::mosk::CacheBudget::fixed(UINT64_MAX));
  if (!cache) {
    std::fprintf(stderr, "cache: %s\n", cache.error().c_str());
    return 1;
  }
  rt.cache = std::move(*cache);
  rt.recent_folders[9] = {docs};
  const auto t0 = Clock::now();
  velk::mosk::protect_write(rt, 9, 0);
  const double ours = velk_bench::seconds_since(t0);

  const std::string cmd = fmt::format("cp -r '{0}' '{1}' && find '{1}' -type f -print0 | xargs -0 sha256sum > /dev/null",
                                      docs.string(), (root / "copied").string());
  const auto t1 = Clock::now();
  const int rc = std::system(cmd.c_str());
  const double tool = velk_bench::seconds_since(t1);
  if (rc != 0) std::fprintf(stderr, "command failed: %s\n", cmd.c_str());

  std::printf("%d files, %.1f MB in one protected folder:\n", files, mb);
  std::printf("  protect_write     : %.3f s (%.1f MB/s), %zu copies\n", ours, mb / ours, rt.cache.copies.size());
  std::printf("  cp -r + sha256sum : %.3f s (%.1f MB/s)\n", tool, mb / tool);
  std::printf("  ratio protect_write / tools: %.2f (target at most 1.0)\n", ours / tool);
  const bool complete = rt.cache.copies.size() == static_cast<std::size_t>(files);
  fs::remove_all(root);
  return rc != 0 || !complete ? 1 : 0;
}
