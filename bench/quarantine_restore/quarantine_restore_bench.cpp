// bench_quarantine_restore [FILES] [LARGE_MIB]
//
// Generates FILES files (default 1,000) of 1 KiB to 1 MiB of random bytes and
// one file of LARGE_MIB MiB (default 512), twice. The first copy goes into one
// quarantine set (quarantine_batch_move: moved, sealed, untimed); the set is
// then restored with quarantine_restore: the rescan of every item, and, since
// items that cannot be fully checked (the large file) need the second
// confirmation, the repeated request with its token, which rescans, opens,
// moves and verifies every item. In the same run the second copy is copied
// with `cp -r` and every copy hashed with `sha256sum`. It prints MB/s of
// both, the ratio (target within 3 ×) and the peak memory before and after
// the restore (it must not grow with the file sizes), with the peaks of
// anonymous memory and of mapped file pages during the restore.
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
#include "quarantine/restore/restore.h"
#include "quarantine/sets/sets.h"
#include "velk/removal/confirm.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using velk_bench::seconds_since;

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
  const std::uint64_t large_mib = argc > 2 ? static_cast<std::uint64_t>(std::max(0, std::atoi(argv[2]))) : 512;
  const fs::path root = velk_bench::make_temp_root("velk-quarantine-restore-bench");
  if (root.empty()) return 1;
  ::setenv("VELK_REMOVAL_STATE", (root / "state").c_str(), 1);
  ::setenv("LOCALAPPDATA", (root / "local").c_str(), 1);
  ::setenv("OSTEL_QUARANTINE_ROOT", (root / "q").c_str(), 1);
  ::setenv("OSTEL_LEDGER_ROOT", (root / "ledger").c_str(), 1);
  ::setenv("VELK_RESIDENT_RUNTIME", (root / "runtime").c_str(), 1);

  std::vector<std::string> paths;
  std::uint64_t total = 0;
  for (const char* side : {"set", "copy"}) {
    std::mt19937_64 rng(42);  // both sides hold the same bytes
    std::uniform_int_distribution<std::uint64_t> size(1024, 1024 * 1024);
    fs::create_directories(root / side / "data");
    for (int i = 0; i <= files; ++i) {
      const bool large = i == files;
      if (large && large_mib == 0) break;
      const fs::path p = root / side / "data" / fmt::format("f{:05}.bin", i);
      const std::uint64_t bytes = large ? large_mib << 20 : size(rng);
      velk_bench::write_random_file(p, bytes, rng);
      if (std::strcmp(side, "set") == 0) {
        paths.push_back(p.string());
        total += bytes;
      }
    }
  }
  const auto moved = velk::quarantine::quarantine_batch_move(paths, "bench", "benchmark");
  if (!moved.batchId) {
    std::fprintf(stderr, "quarantine failed: %s\n", moved.summary.c_str());
    return 1;
  }
  ::sync();
  const double mb = static_cast<double>(total) / 1e6;
  const long rss_before = velk_bench::peak_rss_kib();
  velk_bench::MemorySampler sampler;

  double c0 = velk_bench::cpu_seconds();
  auto t0 = Clock::now();
  const auto asked = velk::quarantine::quarantine_restore(*moved.batchId, std::nullopt);
  const double ask_s = seconds_since(t0);
  const double ask_cpu = velk_bench::cpu_seconds() - c0;
  std::optional<std::string> token;
  if (!asked.ok) {
    auto issued = velk::removal::issue_purge_confirmation("restore:" + *moved.batchId);
    if (issued) token = *issued;
  }
  c0 = velk_bench::cpu_seconds();
  t0 = Clock::now();
  const auto restored = asked.ok ? asked : velk::quarantine::quarantine_restore(*moved.batchId, token);
  const double restore_s = seconds_since(t0);
  const double restore_cpu = velk_bench::cpu_seconds() - c0;
  const long rss_after = velk_bench::peak_rss_kib();
  sampler.stop();

  const double cc0 = velk_bench::cpu_seconds(true);
  t0 = Clock::now();
  const std::string cmd = fmt::format("cp -r '{0}/data' '{0}/data-copy' && find '{0}/data-copy' -type f -print0 | "
                                      "xargs -0 sha256sum > /dev/null",
                                      (root / "copy").string());
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "command failed: %s\n", cmd.c_str());
  const double cp_s = seconds_since(t0);
  const double cp_cpu = velk_bench::cpu_seconds(true) - cc0;

  std::printf("%d files of 1 KiB-1 MiB and one of %llu MiB (%.1f MB):\n", files,
              static_cast<unsigned long long>(large_mib), mb);
  std::printf("  first request (rescan, asks to confirm): %.2f s (%.1f MB/s) %s\n", ask_s, mb / ask_s,
              asked.summary.c_str());
  std::printf("  confirmed restore (rescan, open, move, verify): %.2f s (%.1f MB/s) %s\n", restore_s,
              mb / restore_s, restored.summary.substr(0, 80).c_str());
  std::printf("  cp -r + sha256sum:                %.2f s (%.1f MB/s)\n", cp_s, mb / cp_s);
  std::printf("  ratio restore / (cp + sha256sum): %.2f (target 3); with the first request: %.2f\n",
              restore_s / cp_s, (ask_s + restore_s) / cp_s);
  std::printf("  processor: first request %.2f s, confirmed %.2f s, cp -r + sha256sum %.2f s; ratio %.2f, with the "
              "first request %.2f\n",
              ask_cpu, restore_cpu, cp_cpu, restore_cpu / cp_cpu, (ask_cpu + restore_cpu) / cp_cpu);
  std::printf("  peak memory: %ld KiB before the restore, %ld KiB after\n", rss_before, rss_after);
  std::printf("  during the restore, peak anonymous memory %ld KiB, peak pages of mapped files %ld KiB\n",
              sampler.peak_anon_kib(), sampler.peak_file_kib());
  fs::remove_all(root);
  return restored.ok ? 0 : 1;
}
