// bench_vault_move [SMALL_FILES] [SMALL_KIB] [BIG_MIB]
//
// Generates SMALL_FILES files of SMALL_KIB KiB (default 1,000 × 64 KiB) and
// one file of BIG_MIB MiB (default 1,024) of random bytes, twice. In one run
// it moves one copy into the sealed quarantine vault file by file
// (vault_move_in: permissions captured, sidecar written, content sealed and
// flushed) and restores it (restore_from_vault: verified, opened, access put
// back), and copies the other copy with `cp` and `sync`. It prints MB/s, the
// ratios to cp + sync and the peak resident memory of this process.
// Targets: the big file's move in within 3 × cp + sync; peak memory under
// 64 MiB whatever the size.
#include <sys/resource.h>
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
#include "velk/removal/vault.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using velk_bench::seconds_since;

namespace {

double peak_rss_mib() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

double run(const std::string& cmd) {
  const auto t0 = Clock::now();
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "command failed: %s\n", cmd.c_str());
  return seconds_since(t0);
}

struct Phase {
  double seconds = 0;
  int failed = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
  const std::uint64_t kib = argc > 2 ? static_cast<std::uint64_t>(std::max(1, std::atoi(argv[2]))) : 64;
  const std::uint64_t big_mib = argc > 3 ? static_cast<std::uint64_t>(std::max(1, std::atoi(argv[3]))) : 1024;
  const fs::path root = velk_bench::make_temp_root("velk-vault-move-bench");
  if (root.empty()) return 1;
  ::setenv("VELK_REMOVAL_STATE", (root / "state").c_str(), 1);
  ::setenv("LOCALAPPDATA", (root / "local").c_str(), 1);

  for (const char* side : {"a", "b"}) {
    std::mt19937_64 rng(42);  // both sides hold the same bytes
    fs::create_directories(root / side / "small");
    for (int i = 0; i < files; ++i) velk_bench::write_random_file(root / side / "small" / fmt::format("f{:05}.bin", i), kib * 1024, rng);
    velk_bench::write_random_file(root / side / "big.bin", big_mib << 20, rng);
  }
  ::sync();
  const double rss_corpus = peak_rss_mib();
  const double small_mb = static_cast<double>(files) * static_cast<double>(kib) / 1024.0;
  const double big_mb = static_cast<double>(big_mib);

  const fs::path vault = root / "q" / "set";
  auto move_small = [&](bool in) {
    Phase p;
    const auto t0 = Clock::now();
    for (int i = 0; i < files; ++i) {
      const std::string name = fmt::format("f{:05}.bin", i);
      const fs::path user = root / "a" / "small" / name, held = vault / "small" / name;
      if (in ? !velk::removal::vault_move_in(user, held) : !velk::removal::restore_from_vault(held, user)) ++p.failed;
    }
    p.seconds = seconds_since(t0);
    return p;
  };
  auto move_big = [&](bool in) {
    Phase p;
    const auto t0 = Clock::now();
    const fs::path user = root / "a" / "big.bin", held = vault / "big.bin";
    if (in ? !velk::removal::vault_move_in(user, held) : !velk::removal::restore_from_vault(held, user)) ++p.failed;
    p.seconds = seconds_since(t0);
    return p;
  };

  const Phase small_in = move_small(true);
  const Phase small_out = move_small(false);
  const double small_cp = run(fmt::format("cp -r '{}' '{}' && sync", (root / "b" / "small").string(),
                                          (root / "b" / "small-copy").string()));
  const Phase big_in = move_big(true);
  const Phase big_out = move_big(false);
  const double big_cp =
      run(fmt::format("cp '{}' '{}' && sync", (root / "b" / "big.bin").string(), (root / "b" / "big-copy.bin").string()));
  const double rss = peak_rss_mib();

  std::printf("%d files of %llu KiB (%.1f MB):\n", files, static_cast<unsigned long long>(kib), small_mb);
  std::printf("  vault move in: %.2f s (%.0f files/s, %.1f MB/s), %d failed\n", small_in.seconds, files / small_in.seconds,
              small_mb / small_in.seconds, small_in.failed);
  std::printf("  restore:       %.2f s (%.0f files/s, %.1f MB/s), %d failed\n", small_out.seconds,
              files / small_out.seconds, small_mb / small_out.seconds, small_out.failed);
  std::printf("  cp -r + sync:  %.2f s (%.1f MB/s)\n", small_cp, small_mb / small_cp);
  std::printf("  ratio move in / cp: %.2f, restore / cp: %.2f\n", small_in.seconds / small_cp, small_out.seconds / small_cp);
  std::printf("one file of %llu MiB:\n", static_cast<unsigned long long>(big_mib));
  std::printf("  vault move in: %.2f s (%.1f MB/s)%s\n", big_in.seconds, big_mb / big_in.seconds, big_in.failed ? ", failed" : "");
  std::printf("  restore:       %.2f s (%.1f MB/s)%s\n", big_out.seconds, big_mb / big_out.seconds,
              big_out.failed ? ", failed" : "");
  std::printf("  cp + sync:     %.2f s (%.1f MB/s)\n", big_cp, big_mb / big_cp);
  std::printf("  ratio move in / cp: %.2f (target 3), restore / cp: %.2f\n", big_in.seconds / big_cp,
              big_out.seconds / big_cp);
  std::printf("peak resident memory: %.1f MiB (%.1f MiB after making the corpus; target 64)\n", rss, rss_corpus);
  fs::remove_all(root);
  const bool ok = small_in.failed == 0 && small_out.failed == 0 && big_in.failed == 0 && big_out.failed == 0;
  return ok ? 0 : 1;
}
