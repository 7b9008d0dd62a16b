// bench_capped_dir_size [FILES] [FOLDERS]
//
// Generates a tree of FILES small files (default 200,000) in FOLDERS folders
// (default 2,000), then times capped_dir_size over it with a deadline an
// hour away and a budget of 1,000,000 files, and beside it `du -sb` of the
// same tree: first cold (the kernel's cached folder entries and inodes
// dropped before each, when this process may), then warm. Prints both
// sizes and the ratios. Target: within 2 × du -sb warm.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "../common/bench_tree.h"
#include "maintenance/session_metrics/capped_dir_size.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using velk_bench::seconds_since;

namespace {

// Drops the kernel's cached folder entries and inodes (the slab caches, not
// file contents); false when this process may not.
bool drop_metadata_caches() {
  ::sync();
  const int fd = ::open("/proc/sys/vm/drop_caches", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, "2", 1) == 1;
  ::close(fd);
  return ok;
}

struct Run {
  double seconds = 0;
  unsigned long long bytes = 0;
};

Run ours(const fs::path& root) {
  std::uint64_t budget = 1'000'000;
  const auto t0 = Clock::now();
  const std::uint64_t bytes = velk::maintenance::capped_dir_size(root, Clock::now() + std::chrono::hours(1), budget);
  return {seconds_since(t0), bytes};
}

Run du(const fs::path& root) {
  const std::string cmd = fmt::format("du -sb '{}'", root.string());
  const auto t0 = Clock::now();
  FILE* p = ::popen(cmd.c_str(), "r");
  Run r;
  if (p != nullptr) {
    if (std::fscanf(p, "%llu", &r.bytes) != 1) r.bytes = 0;
    ::pclose(p);
  }
  r.seconds = seconds_since(t0);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t files = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200'000;
  const std::uint64_t folders = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 2'000;
  if (folders == 0) return 2;
  const fs::path root = velk_bench::make_temp_root("velk-capped-dir-size-bench");
  if (root.empty()) return 1;

  const auto g0 = Clock::now();
  std::uint64_t content = 0;
  for (std::uint64_t i = 0; i < files; ++i) {
    const fs::path folder = root / fmt::format("d{:04}", i % folders);
    if (i < folders) fs::create_directories(folder);
    const std::uint64_t size = 16 + i % 1024;
    const int fd = ::open((folder / fmt::format("f{:06}", i)).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) continue;
    if (::ftruncate(fd, static_cast<off_t>(size)) == 0) content += size;
    ::close(fd);
  }
  const double gen_s = seconds_since(g0);

  const bool cold = drop_metadata_caches();
  const Run ours_cold = ours(root);
  (void)drop_metadata_caches();
  const Run du_cold = du(root);
  const Run ours_warm = ours(root);
  const Run du_warm = du(root);

  std::printf("%llu files in %llu folders generated in %.1f s (%llu bytes of file content)\n",
              static_cast<unsigned long long>(files), static_cast<unsigned long long>(folders), gen_s,
              static_cast<unsigned long long>(content));
  if (cold) {
    std::printf("  cold capped_dir_size: %.3f s (%llu bytes)\n", ours_cold.seconds, ours_cold.bytes);
    std::printf("  cold du -sb:          %.3f s (%llu bytes, folders included)\n", du_cold.seconds, du_cold.bytes);
    std::printf("  cold ratio capped/du: %.2f\n", ours_cold.seconds / du_cold.seconds);
  } else {
    std::printf("  cold: skipped (the kernel's caches cannot be dropped by this user)\n");
  }
  std::printf("  warm capped_dir_size: %.3f s (%llu bytes)\n", ours_warm.seconds, ours_warm.bytes);
  std::printf("  warm du -sb:          %.3f s (%llu bytes, folders included)\n", du_warm.seconds, du_warm.bytes);
  std::printf("  warm ratio capped/du: %.2f (target 2), peak RSS: %ld KiB\n", ours_warm.seconds / du_warm.seconds,
              velk_bench::peak_rss_kib());
  fs::remove_all(root);
  return ours_warm.bytes == content ? 0 : 1;
}
