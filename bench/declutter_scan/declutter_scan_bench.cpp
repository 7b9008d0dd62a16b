// bench_declutter_scan [FILES]
//
// Generates once a home folder of about FILES files (default 200,000): some
// thirty top-level folders of small files, Library and hidden folders, and
// Downloads, Desktop and Documents holding sparse files of 50 MiB and more
// last written 100 days ago and sets of equal files of 256 KiB to 8 MiB
// (random bytes), some with a twin that differs only in its last byte.
// Then, warm and in one run, it times the folder tree alone and the whole
// declutter_worker, and beside them `du -s` over the home, `find -maxdepth 1
// -size +50M -mtime +90` over the three folders and `fdupes -r` over them,
// and prints the ratios. Targets: the tree within 2 x du -s, the whole scan
// no slower than fdupes.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "../common/bench_tree.h"
#include "care/declutter/declutter.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using velk_bench::seconds_since;
using velk_bench::timed_shell;

namespace {

std::uint64_t made = 0;

// A file holding `bytes`, extended (sparse) to `size` bytes when that is more.
void bytes_file(const fs::path& p, const std::string& bytes, std::uint64_t size = 0) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)::write(fd, bytes.data(), bytes.size());
  if (size > bytes.size()) (void)::ftruncate(fd, static_cast<off_t>(size));
  ::close(fd);
  ++made;
}

// Unique content, so that files of one size are no duplicates.
void small_file(const fs::path& p, std::size_t size) {
  std::string bytes = fmt::format("{:012}", made);
  bytes.resize(std::max(size, bytes.size()), 'x');
  bytes_file(p, bytes);
}

// A sparse file of `size` bytes last written `days` ago.
void sparse_old_file(const fs::path& p, std::uint64_t size, int days) {
  bytes_file(p, {}, size);
  fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(24 * days));
}

void small_tree(const fs::path& base, std::uint64_t count, std::uint64_t per_folder) {
  for (std::uint64_t i = 0; i < count; ++i) {
    const fs::path folder = base / fmt::format("d{:03}", i / per_folder);
    if (i % per_folder == 0) fs::create_directories(folder);
    small_file(folder / fmt::format("f{:04}.txt", i % per_folder), 64 + (i * 37) % 900);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t total = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200'000;
  const fs::path root = velk_bench::make_temp_root("velk-declutter-bench");
  if (root.empty()) return 1;
  const fs::path home = root / "home";
  ::setenv("USERPROFILE", home.c_str(), 1);
  const std::vector<fs::path> scanned = {home / "Downloads", home / "Desktop", home / "Documents"};
  for (const fs::path& f : scanned) fs::create_directories(f);

  const auto g0 = Clock::now();
  std::mt19937_64 rng(77);
  // Equal sets in the three folders: sizes 256 KiB to 8 MiB, two or three
  // copies, every fourth set with a twin differing only in its last byte.
  int sets = 0, twins = 0;
  for (int s = 0; s < 36; ++s) {
    const std::size_t size = (256u << 10) << (s % 6);
    std::string bytes(size + static_cast<std::size_t>(s / 6), '\0');  // sets of one size class kept apart
    for (char& c : bytes) c = static_cast<char>(rng());
    const int copies = 2 + s % 2;
    for (int c = 0; c < copies; ++c) bytes_file(scanned[(s + c) % 3] / fmt::format("set{:02}-copy{}.bin", s, c), bytes);
    ++sets;
    if (s % 4 == 0) {
      bytes.back() = static_cast<char>(bytes.back() ^ 1);
      bytes_file(scanned[(s + 2) % 3] / fmt::format("set{:02}-twin.bin", s), bytes);
      ++twins;
    }
  }
  for (int i = 0; i < 8; ++i) sparse_old_file(scanned[i % 3] / fmt::format("video{}.mkv", i), (50ull << 20) + i * 7'340'033, 100);
  // The rest: small files below the three folders and in thirty others.
  const std::uint64_t per_scanned = total / 20;
  for (const fs::path& f : scanned) small_tree(f / "archive", per_scanned, 1'000);
  fs::create_directories(home / "Library" / "Caches");
  fs::create_directories(home / ".cache");
  small_tree(home / "Library" / "Caches", total / 20, 1'000);
  small_tree(home / ".cache", total / 20, 1'000);
  const std::uint64_t rest = total > made ? total - made : 0;
  for (int f = 0; f < 30; ++f) small_tree(home / fmt::format("folder{:02}", f), rest / 30, 500);
  const double gen_s = seconds_since(g0);

  const std::string home_q = fmt::format("'{}'", home.string());
  std::string three;
  for (const fs::path& f : scanned) three += fmt::format(" '{}'", f.string());
  // Warm: one pass of each first.
  (void)timed_shell("du -s " + home_q + " >/dev/null");
  (void)timed_shell("fdupes -r -q" + three + " >/dev/null");
  (void)velk::care::declutter_worker("~");

  auto t0 = Clock::now();
  const velk::care::SpaceMapNode tree =
      velk::care::build_folder_tree(home, 0, Clock::now() + velk::care::kDeclutterBudget);
  const double tree_s = seconds_since(t0);
  t0 = Clock::now();
  const velk::care::DeclutterReport r = velk::care::declutter_worker("~");
  const double worker_s = seconds_since(t0);
  const double du_s = timed_shell("du -s " + home_q + " >/dev/null");
  const double find_s = timed_shell("find" + three + " -maxdepth 1 -size +50M -mtime +90 >/dev/null");
  const std::string groups_file = (root / "fdupes.out").string();
  const double fdupes_s = timed_shell("fdupes -r -q" + three + " >'" + groups_file + "'");
  std::FILE* out = std::fopen(groups_file.c_str(), "r");
  int fdupes_groups = 0;
  if (out != nullptr) {
    char line[4096];
    bool in_group = false;
    while (std::fgets(line, sizeof line, out) != nullptr) {
      const bool blank = line[0] == '\n';
      if (!blank && !in_group) ++fdupes_groups;
      in_group = !blank;
    }
    std::fclose(out);
  }

  std::printf("%llu files generated in %.1f s (%d equal sets, %d last-byte twins)\n",
              static_cast<unsigned long long>(made), gen_s, sets, twins);
  std::printf("  build_folder_tree (home):   %.3f s (%zu children, %.1f MiB)\n", tree_s, tree.children.size(),
              static_cast<double>(tree.sizeBytes) / 1048576.0);
  std::printf("  declutter_worker (home):    %.3f s (%zu large & old, %zu groups)\n", worker_s, r.largeOld.size(),
              r.duplicates.size());
  std::printf("  du -s (home):               %.3f s\n", du_s);
  std::printf("  find -maxdepth 1 -size +50M -mtime +90: %.3f s\n", find_s);
  std::printf("  fdupes -r (three folders):  %.3f s (%d groups)\n", fdupes_s, fdupes_groups);
  std::printf("  ratio tree/du: %.2f (target 2), worker/(du+find): %.2f, worker/fdupes: %.2f (target 1), "
              "peak RSS: %ld KiB\n",
              tree_s / du_s, worker_s / (du_s + find_s), worker_s / fdupes_s, velk_bench::peak_rss_kib());
  // The report keeps at most 30 groups.
  const std::size_t expected = std::min<std::size_t>(static_cast<std::size_t>(sets), velk::care::kDuplicateGroupCap);
  const bool same_groups = r.duplicates.size() == expected;
  if (!same_groups) std::printf("  %zu groups, not the %zu expected of %d sets\n", r.duplicates.size(), expected, sets);
  fs::remove_all(root);
  return same_groups ? 0 : 1;
}
