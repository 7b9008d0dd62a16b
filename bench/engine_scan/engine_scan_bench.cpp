// bench_engine_scan [FILES] [DIR]
//
// Generates a corpus (default 2,000 files of 1 KiB to 8 MiB: text, random
// bytes, small PE and ELF images, a few with tells), then in one run
// measures the first scan of every file through service_scan, the second
// (cached) scan, and sha256sum over the same files, and prints files/s,
// MB/s, peak resident memory and the ratios. A 256 MiB file is scanned last
// to show that peak memory does not grow with file size.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "../common/bench_tree.h"
#include "vantrel/engine/service_core.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using velk_bench::peak_rss_kib;

namespace {

std::string make_content(std::mt19937_64& rng, std::size_t size, int kind) {
  std::string s(size, '\0');
  switch (kind) {
    case 0: {  // text
      static const char* words[] = {"the ", "engine ", "scans ", "files ", "quickly ", "and ", "well ", "\n"};
      std::size_t i = 0;
      while (i < size) {
        const char* w = words[rng() % 8];
        for (const char* c = w; *c && i < size; ++c) s[i++] = *c;
      }
      break;
    }
    case 1:  // random bytes
      for (std::size_t i = 0; i + 8 <= size; i += 8) {
        const std::uint64_t v = rng();
        std::memcpy(&s[i], &v, 8);
      }
      break;
    case 2: {  // small PE image with one section of code-like bytes
      s[0] = 'M'; s[1] = 'Z'; s[60] = 64; s[64] = 'P'; s[65] = 'E'; s[68] = 0x64; s[69] = static_cast<char>(0x86);
      s[70] = 1;
      const std::uint32_t raw = static_cast<std::uint32_t>(size - 512);
      std::memcpy(&s[88], ".text", 5);
      std::memcpy(&s[88 + 16], &raw, 4);
      const std::uint32_t off = 512;
      std::memcpy(&s[88 + 20], &off, 4);
      for (std::size_t i = 512; i < size; ++i) s[i] = static_cast<char>((i * 7) & 0x3F);
      break;
    }
    default: {  // ELF image
      s[0] = 0x7F; s[1] = 'E'; s[2] = 'L'; s[3] = 'F'; s[4] = 2;
      for (std::size_t i = 64; i < size; ++i) s[i] = static_cast<char>((i * 13) & 0x7F);
      break;
    }
  }
  return s;
}

double run_sha256sum(const std::vector<fs::path>& files) {
  // xargs batches the names like a shell would.
  const fs::path list = fs::temp_directory_path() / "velk-bench-list.txt";
  {
    std::ofstream out(list);
    for (const auto& f : files) out << f.string() << '\0';
  }
  const std::string cmd = "xargs -0 sha256sum < '" + list.string() + "' > /dev/null";
  const auto t0 = Clock::now();
  const int rc = std::system(cmd.c_str());
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  fs::remove(list);
  if (rc != 0) std::fprintf(stderr, "sha256sum failed (%d)\n", rc);
  return secs;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 2000;
  const fs::path dir = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path() / "velk-engine-bench";
  fs::remove_all(dir);
  fs::create_directories(dir);

  std::mt19937_64 rng(42);
  std::vector<fs::path> files;
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < count; ++i) {
    // Sizes spread log-uniformly over 1 KiB .. 8 MiB.
    const double e = std::uniform_real_distribution<double>(10.0, 23.0)(rng);
    const std::size_t size = std::max<std::size_t>(1024, static_cast<std::size_t>(std::pow(2.0, e)));
    std::string content = make_content(rng, size, static_cast<int>(i % 4));
    if (i % 97 == 0) content.replace(content.size() / 2, 23, "vssadmin delete shadows");
    const fs::path p = dir / ("f" + std::to_string(i) + (i % 4 == 0 ? ".txt" : ".bin"));
    std::ofstream(p, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
    files.push_back(p);
    total += size;
  }
  const double mb = static_cast<double>(total) / 1e6;
  std::printf("corpus: %zu files, %.1f MB\n", files.size(), mb);

  // Warm the page cache for both sides alike.
  run_sha256sum(files);

  auto core = velk::engine::open_service_core({});
  std::size_t preventions = 0;
  auto t0 = Clock::now();
  for (const auto& f : files) {
    if (std::holds_alternative<velk::ScanPrevention>(velk::engine::service_scan(*core, f))) ++preventions;
  }
  const double first = std::chrono::duration<double>(Clock::now() - t0).count();
  t0 = Clock::now();
  for (const auto& f : files) (void)velk::engine::service_scan(*core, f);
  const double second = std::chrono::duration<double>(Clock::now() - t0).count();
  const long rss_corpus = peak_rss_kib();
  const double sha = run_sha256sum(files);

  std::printf("first scan : %8.3f s  %9.0f files/s  %8.1f MB/s  (%zu preventions)\n", first, count / first, mb / first,
              preventions);
  std::printf("cached scan: %8.3f s  %9.0f files/s  %8.1f MB/s\n", second, count / second, mb / second);
  std::printf("sha256sum  : %8.3f s  %9.0f files/s  %8.1f MB/s\n", sha, count / sha, mb / sha);
  std::printf("ratios     : first/sha256sum speed %.2fx (target >= 1.50), cached/first speed %.1fx (target > 100)\n", sha / first,
              first / second);
  std::printf("peak RSS after corpus: %ld KiB\n", rss_corpus);

  const fs::path huge = dir / "huge.bin";
  {
    std::ofstream out(huge, std::ios::binary);
    std::string chunk = make_content(rng, 1 << 20, 1);
    for (int i = 0; i < 256; ++i) out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  }
  t0 = Clock::now();
  (void)velk::engine::service_scan(*core, huge);
  const double huge_secs = std::chrono::duration<double>(Clock::now() - t0).count();
  const double huge_sha = run_sha256sum({huge});
  std::printf("256 MiB file: scan %.3f s (%.0f MB/s), sha256sum %.3f s; peak RSS %ld KiB (was %ld)\n", huge_secs,
              268.435456 / huge_secs, huge_sha, peak_rss_kib(), rss_corpus);
  fs::remove_all(dir);
  return 0;
}
