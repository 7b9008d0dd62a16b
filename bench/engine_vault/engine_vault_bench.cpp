// bench_engine_vault [FILES] [KIB]
//
// Generates FILES files of KIB KiB (default 500 × 256 KiB) of random bytes
// twice, then in one run moves one copy into the engine vault file by file
// (digest, read, encrypt, write, proof read, delete, ledger row) and moves
// the other with `cp -r`, `sync` and `rm -r` (copy, flush and delete; no
// encryption, no proof, no ledger), and prints files/s, MB/s and the ratio.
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

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::max(1, std::atoi(argv[1])) : 500;
  const std::size_t kib = argc > 2 ? static_cast<std::size_t>(std::max(1, std::atoi(argv[2]))) : 256;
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
  auto t0 = Clock::now();
  int failed = 0;
  for (int i = 0; i < files; ++i) {
    if (!velk::engine::vault_quarantine_file(*paths, root / "a" / fmt::format("f{:05}.bin", i), report)) ++failed;
  }
  const double vault_s = seconds_since(t0);

  t0 = Clock::now();
  // sync: the vault makes each object durable before the original goes.
  const std::string cmd = fmt::format("cp -r '{}' '{}' && sync && rm -r '{}'", (root / "b").string(),
                                      (root / "b-copy").string(), (root / "b").string());
  const int rc = std::system(cmd.c_str());
  const double cp_s = seconds_since(t0);

  std::printf("vault stall: %d files, %.1f MB in %.2f s (%.0f files/s, %.1f MB/s), %d failed\n", files, mb, vault_s,
              files / vault_s, mb / vault_s, failed);
  std::printf("cp -r + sync + rm -r: %.2f s (%.1f MB/s)%s\n", cp_s, mb / cp_s, rc == 0 ? "" : " (command failed)");
  std::printf("ratio vault/cp: %.2f\n", vault_s / cp_s);
  std::printf("peak RSS: %ld KiB\n", velk_bench::peak_rss_kib());
  fs::remove_all(root);
  return failed == 0 && rc == 0 ? 0 : 1;
}
