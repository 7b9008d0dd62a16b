// bench_engine_vault [FILES] [KIB] [BIG_MIB]
//
// Generates FILES files of KIB KiB (default 500 × 256 KiB) of random bytes
// twice, then in one run moves one copy into the engine vault as one batch
// of stalls (each file read once while it is digested and sealed, written
// and flushed, its ledger row appended, the source deleted) and moves the
// other with `cp -r`, `sync` and `rm -r` (copy, flush and delete; no
// encryption, no ledger), and prints files/s, MB/s, the ratio of the wall
// times and that of the processor times, and the target (within 2 ×).
// The time per file is printed too: `bench/run-all.sh --growth` runs this
// at several sizes to show that it does not grow with the vault.
//
// Then stalls and restores one large file of BIG_MIB MiB (default 1024; a
// sparse file, so that making it costs nothing; 0 leaves it out) and prints
// the throughput of each and the process's peak resident memory
// (getrusage), which must not grow with the file.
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
#include "vantrel/engine/vault.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using velk_bench::seconds_since;

namespace {

void make_corpus(const fs::path& dir, int files, std::size_t bytes, std::uint64_t seed) {
  fs::create_directories(dir);
  std::mt19937_64 rng(seed);
  std::string s(bytes, '\0');
  for (int i = 0; i < files; ++i) {
    for (std::size_t k = 0; k + 8 <= bytes; k += 8) {
      const std::uint64_t v = rng();
      std::memcpy(&s[k], &v, 8);
    }
    std::ofstream(dir / fmt::format("f{:05}.bin", i), std::ios::binary).write(s.data(), static_cast<std::streamsize>(bytes));
  }
}

// The peak resident memory of this process so far, in MiB.
double peak_rss_mib() { return static_cast<double>(velk_bench::peak_rss_kib()) / 1024.0; }

// Stalls and restores one sparse file of `mib` MiB; false when either fails.
bool big_file(const fs::path& root, const velk::engine::VaultPaths& paths, std::uint64_t mib) {
  const fs::path big = root / "big" / "large.bin";
  fs::create_directories(big.parent_path());
  std::ofstream(big, std::ios::binary).put('x');
  fs::resize_file(big, mib << 20);
  const double mb = static_cast<double>(mib) * 1.048576;
  const double before = peak_rss_mib();
  velk::engine::HouseholdReport report;
  report.status = "block";
  auto t0 = Clock::now();
  auto stalled = velk::engine::vault_quarantine_file(paths, big, report);
  const double stall_s = seconds_since(t0);
  if (!stalled) {
    std::fprintf(stderr, "large stall: %s\n", stalled.error().display().c_str());
    return false;
  }
  const double after_stall = peak_rss_mib();
  t0 = Clock::now();
  auto restored = velk::engine::vault_restore(paths, stalled->id);
  const double restore_s = seconds_since(t0);
  if (!restored) {
    std::fprintf(stderr, "large restore: %s\n", restored.error().display().c_str());
    return false;
  }
  std::printf("large file: %llu MiB stalled in %.2f s (%.1f MB/s), restored in %.2f s (%.1f MB/s)\n",
              static_cast<unsigned long long>(mib), stall_s, mb / stall_s, restore_s, mb / restore_s);
  std::printf("peak resident memory: %.1f MiB before, %.1f MiB after the stall, %.1f MiB after the restore\n", before,
              after_stall, peak_rss_mib());
  fs::remove(big);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::max(1, std::atoi(argv[1])) : 500;
  const std::size_t kib = argc > 2 ? static_cast<std::size_t>(std::max(1, std::atoi(argv[2]))) : 256;
  const std::uint64_t big_mib = argc > 3 ? static_cast<std::uint64_t>(std::max(0, std::atoi(argv[3]))) : 1024;
  const fs::path root = velk_bench::make_temp_root("velk-vault-bench");
  if (root.empty()) return 1;
  // The data-protection key of the vault lives below LocalAppData.
  ::setenv("LOCALAPPDATA", (root / "local").c_str(), 1);

  make_corpus(root / "a", files, kib * 1024, 1);
  make_corpus(root / "b", files, kib * 1024, 2);
  const double mb = static_cast<double>(files) * static_cast<double>(kib) / 1024.0;

  auto paths = velk::engine::quarantine_ledger_paths(root / "vault");
  if (!paths) {
    std::fprintf(stderr, "vault: %s\n", paths.error().display().c_str());
    return 1;
  }
  velk::engine::HouseholdReport report;
  report.status = "block";
  std::vector<velk::engine::StallRequest> requests;
  for (int i = 0; i < files; ++i) requests.push_back({root / "a" / fmt::format("f{:05}.bin", i), report});
  const double cpu0 = velk_bench::cpu_seconds();
  auto t0 = Clock::now();
  int failed = 0;
  for (const auto& r : velk::engine::vault_quarantine_files(*paths, requests)) {
    if (!r) ++failed;
  }
  const double vault_s = seconds_since(t0);
  const double vault_cpu = velk_bench::cpu_seconds() - cpu0;

  const double child0 = velk_bench::cpu_seconds(true);
  t0 = Clock::now();
  // sync: the vault makes each object durable before the original goes.
  const std::string cmd = fmt::format("cp -r '{}' '{}' && sync && rm -r '{}'", (root / "b").string(),
                                      (root / "b-copy").string(), (root / "b").string());
  const int rc = std::system(cmd.c_str());
  const double cp_s = seconds_since(t0);
  const double cp_cpu = velk_bench::cpu_seconds(true) - child0;

  std::printf("vault stall: %d files, %.1f MB in %.2f s (%.0f files/s, %.1f MB/s, %.3f ms per file), %d failed\n", files,
              mb, vault_s, files / vault_s, mb / vault_s, vault_s * 1000.0 / files, failed);
  std::printf("cp -r + sync + rm -r: %.2f s (%.1f MB/s)%s\n", cp_s, mb / cp_s, rc == 0 ? "" : " (command failed)");
  std::printf("processor: vault %.2f s, tools %.2f s, ratio %.2f\n", vault_cpu, cp_cpu, vault_cpu / cp_cpu);
  std::printf("ratio vault/cp: %.2f (target <= 2.00)\n", vault_s / cp_s);
  const bool big_ok = big_mib == 0 || big_file(root, *paths, big_mib);
  std::printf("peak RSS: %ld KiB\n", velk_bench::peak_rss_kib());
  fs::remove_all(root);
  return failed == 0 && rc == 0 && big_ok ? 0 : 1;
}
