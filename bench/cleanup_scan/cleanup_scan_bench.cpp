// bench_cleanup_scan [FILES]
//
// Generates once a profile of about FILES files (default 1,000,000): a Temp
// folder with a few large children and very many small ones, an npm cache,
// a browser cache folder and Downloads with partial files. Then, warm and in
// one run, it times cleanup_catalogue_windows over the profile, and beside it
// `du -s` over the same folders and `find … -size +1M` over the Temp children
// and Downloads, and prints the ratios. Target: within 2 × du -s warm, and a
// few seconds for the whole call. The catalogue's walks are bounded, so over
// a tree this size it reads a part of what du reads.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "../common/bench_tree.h"
#include "care/cleanup/cleanup.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using velk_bench::seconds_since;
using velk_bench::timed_shell;

namespace {

std::uint64_t made = 0;

// A file of `size` bytes (sparse beyond its first bytes).
void file(const fs::path& p, std::uint64_t size) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  if (size > 0 && ::write(fd, "x", 1) == 1 && size > 1) (void)::ftruncate(fd, static_cast<off_t>(size));
  ::close(fd);
  ++made;
}

// `count` small files spread over folders of at most `per_folder` files.
void small_files(const fs::path& base, std::uint64_t count, std::uint64_t per_folder) {
  for (std::uint64_t i = 0; i < count; ++i) {
    const fs::path folder = base / fmt::format("d{:04}", i / per_folder);
    if (i % per_folder == 0) fs::create_directories(folder);
    file(folder / fmt::format("f{:05}", i % per_folder), 64 + i % 512);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t total = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
  const fs::path root = velk_bench::make_temp_root("velk-cleanup-scan-bench");
  if (root.empty()) return 1;
  const fs::path local = root / "local", temp = root / "temp", profile = root / "profile";
  ::setenv("LOCALAPPDATA", local.c_str(), 1);
  ::setenv("APPDATA", (root / "roaming").c_str(), 1);
  ::setenv("USERPROFILE", profile.c_str(), 1);
  ::setenv("TEMP", temp.c_str(), 1);

  const auto g0 = Clock::now();
  // Temp: four large children, then very many small ones (folders of small
  // files and loose small files).
  for (int i = 0; i < 4; ++i) {
    fs::create_directories(temp / fmt::format("big{}", i));
    for (int k = 0; k < 8; ++k) file(temp / fmt::format("big{}", i) / fmt::format("part{}", k), 8ull << 20);
  }
  file(temp / "installer.msi", 40ull << 20);
  const std::uint64_t temp_small = total * 80 / 100;
  for (std::uint64_t c = 0; c < temp_small / 2'000; ++c) small_files(temp / fmt::format("child{:04}", c), 2'000, 1'000);
  for (int i = 0; i < 20'000; ++i) file(temp / fmt::format("loose{:05}.tmp", i), 128);
  small_files(local / "npm-cache" / "_cacache", total * 12 / 100, 1'000);
  small_files(local / "Google" / "Chrome" / "User Data" / "Default" / "Cache" / "Cache_Data", total * 6 / 100, 1'000);
  fs::create_directories(profile / "Downloads");
  for (int i = 0; i < 1'000; ++i) {
    const bool partial = i % 10 == 0;
    file(profile / "Downloads" / fmt::format("file{:04}{}", i, partial ? ".crdownload" : ".zip"),
         partial ? (3ull << 20) : 4096);
  }
  const double gen_s = seconds_since(g0);
  const std::string folders = fmt::format("'{}' '{}' '{}' '{}'", temp.string(), (local / "npm-cache").string(),
                                          (local / "Google").string(), (profile / "Downloads").string());
  // Warm: one pass of each over the whole tree first.
  (void)timed_shell("du -s " + folders + " >/dev/null");
  (void)velk::care::cleanup_catalogue_windows();

  auto t0 = Clock::now();
  const velk::care::CleanupScanResult r = velk::care::cleanup_catalogue_windows();
  const double ours_s = seconds_since(t0);
  const double du_s = timed_shell("du -s " + folders + " >/dev/null");
  const double find_s = timed_shell(fmt::format("find '{}' '{}' -mindepth 1 -maxdepth 1 -size +1M >/dev/null",
                                                temp.string(), (profile / "Downloads").string()));
  std::size_t items = 0;
  for (const auto& c : r.categories) items += c.items.size();

  std::printf("%llu files generated in %.1f s\n", static_cast<unsigned long long>(made), gen_s);
  std::printf("  cleanup_catalogue_windows: %.3f s (%zu categories, %zu items, %.1f MiB)\n", ours_s, r.categories.size(),
              items, static_cast<double>(r.totalBytes) / 1048576.0);
  std::printf("  du -s (same folders):      %.3f s\n", du_s);
  std::printf("  find -size +1M (Temp, Downloads): %.3f s\n", find_s);
  std::printf("  ratio catalogue/du: %.2f (target 2), catalogue/find: %.2f, peak RSS: %ld KiB\n", ours_s / du_s,
              ours_s / find_s, velk_bench::peak_rss_kib());
  fs::remove_all(root);
  return r.categories.empty() ? 1 : 0;
}
