// bench_space_breakdown [FILES]
//
// Generates a home of FILES small files (default 100,000) spread over the
// six breakdown targets (User temp, Downloads, Desktop, Documents,
// LocalAppData and a Windows Temp stand-in), 50 folders each, then times the
// disk page's in-process breakdown over them and, beside it in the same run,
// `du -sb` of the same six folders. The breakdown stops at 8,000 files per
// target by design, so its sizes are lower bounds; du walks everything.
// Prints both times and their ratio.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "../common/bench_tree.h"
#include "diagnostics/disk/disk.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using velk_bench::seconds_since;

int main(int argc, char** argv) {
  const std::uint64_t files = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100'000;
  const fs::path root = velk_bench::make_temp_root("velk-space-breakdown-bench");
  if (root.empty()) return 1;
  const std::vector<velk::diagnostics::BreakdownTarget> targets{
      {"User temp", root / "Temp"},          {"Downloads", root / "home" / "Downloads"},
      {"Desktop", root / "home" / "Desktop"}, {"Documents", root / "home" / "Documents"},
      {"LocalAppData", root / "LocalAppData"}, {"Windows Temp", root / "Windows" / "Temp"}};
  const auto g0 = Clock::now();
  for (std::uint64_t i = 0; i < files; ++i) {
    const fs::path folder = targets[i % targets.size()].path / fmt::format("d{:02}", (i / targets.size()) % 50);
    if (i < targets.size() * 50) fs::create_directories(folder);
    const int fd = ::open((folder / fmt::format("f{:06}", i)).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) continue;
    (void)::ftruncate(fd, static_cast<off_t>(4096 + (i % 64) * 1024));
    ::close(fd);
  }
  const double gen_s = seconds_since(g0);

  const auto t0 = Clock::now();
  const auto rows = velk::diagnostics::breakdown_in_process(targets);
  const double ours_s = seconds_since(t0);

  std::string cmd = "du -sb";
  for (const auto& t : targets) cmd += fmt::format(" '{}'", t.path.string());
  cmd += " > /dev/null";
  const auto d0 = Clock::now();
  const int rc = std::system(cmd.c_str());
  const double du_s = seconds_since(d0);

  std::printf("%llu files in 6 targets generated in %.1f s\n", static_cast<unsigned long long>(files), gen_s);
  std::printf("  space breakdown: %.3f s (%zu rows, at most 8,000 files per target)\n", ours_s, rows.size());
  std::printf("  du -sb:          %.3f s (every file)\n", du_s);
  std::printf("  ratio breakdown/du: %.2f, peak RSS: %ld KiB\n", ours_s / du_s, velk_bench::peak_rss_kib());
  fs::remove_all(root);
  return rc == 0 && rows.size() == targets.size() ? 0 : 1;
}
