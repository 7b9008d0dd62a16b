// The archive scan (scan_archive_members) of a generated zip of 2,000
// deflated members (200 MiB unpacked) and of a tar.gz of the same members,
// with the benchmark rule set, compared in the same run with unzip -q -d +
// yara -r and tar -xzf + yara -r.
//
//   bench_archive_scan [members=2000] [kib-per-member=100]
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "../common/bench_tree.h"
#include "../common/installed_program.h"
#include "formats/testing/archive_builders.h"
#include "scanning/scan_ext/archive/archive.h"
#include "velk/testing/samples.h"

namespace fs = std::filesystem;
using velk_bench::seconds_since;

namespace {

// Member i: text-like random bytes (so that deflate has work to do), a rule
// needle in every 37th and EICAR in every 100th.
std::string member(std::mt19937_64& rng, int i, std::size_t bytes) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 .,;\n";
  std::string s(bytes, ' ');
  // The subtraction leaves out the literal's closing NUL.
  for (char& c : s) c = kAlphabet[rng() % (sizeof kAlphabet - 1)];
  if (i % 37 == 0) {
    // The number wraps at 200: member 222 carries needle 0022.
    const std::string needle = fmt::format("velk-bench-needle-{:04}", i % 200);
    // Overwrites as many bytes as it inserts, so the member keeps its size. The position must lie
    // within the text, or replace throws.
    s.replace(100, needle.size(), needle);
  }
  if (i % 100 == 0) {
    const std::string e = velk::testing::eicar();
    // Placed in the middle, away from the needle near the start, since members such as 0 get both.
    s.replace(s.size() / 2, e.size(), e);
  }
  return s;
}

// The sum of the members' contents, without tar headers, padding or compression.
struct Archives {
  std::uint64_t unpacked = 0;
};

// Builds both archives in one pass from the same names and bytes, so that the two formats are
// measured on equal content. Members are written as they are made, so one at a time is held in
// memory.
Archives write_archives(const fs::path& zip_path, const fs::path& tgz_path, int members, std::size_t bytes) {
  Archives out;
  std::ofstream zip(zip_path, std::ios::binary);
  // Level 1 is zlib's fastest compression, which keeps the setup short.
  gzFile tgz = gzopen(tgz_path.c_str(), "wb1");
  velk::testarc::ZipWriter writer;
  // The fixed seed gives the same members on each run with the same arguments.
  std::mt19937_64 rng(42);
  for (int i = 0; i < members; ++i) {
    // Spreads the members over 50 folders: member 123 becomes d023/f00123.bin.
    const std::string name = fmt::format("d{:03}/f{:05}.bin", i % 50, i);
    const std::string data = member(rng, i, bytes);
    out.unpacked += data.size();
    const std::string local = writer.add(velk::testarc::ZipMember(name, data, true));
    zip.write(local.data(), static_cast<std::streamsize>(local.size()));
    // Tar content is padded to blocks of 512 bytes. The outer remainder turns a full 512 into 0
    // when the size already fits; 1000 bytes would need 24.
    const std::string tar = velk::testarc::tar_header(name, data.size()) + data +
                            std::string((512 - data.size() % 512) % 512, '\0');
    gzwrite(tgz, tar.data(), static_cast<unsigned>(tar.size()));
  }
  // Two blocks of zeros mark the end of a tar archive.
  const std::string end(1024, '\0');
  gzwrite(tgz, end.data(), static_cast<unsigned>(end.size()));
  gzclose(tgz);
  // The directory lists the members added before, so it is written after the last one. The stream
  // is closed on return, before the caller opens the zip.
  const std::string dir = writer.finish();
  zip.write(dir.data(), static_cast<std::streamsize>(dir.size()));
  return out;
}

// The time covers unpacking and scanning together; matches counts the lines that yara printed.
struct ToolRun {
  double seconds = 0;
  std::uint64_t matches = 0;
};

// `unpack` into a fresh folder, then `yara -r` over it, both timed.
ToolRun unpack_and_yara(const std::string& unpack, const fs::path& rules, const fs::path& into) {
  // The folder exists before the clock starts, because tar -C does not create it.
  fs::create_directories(into);
  ToolRun run;
  const auto t0 = std::chrono::steady_clock::now();
  if (std::system(unpack.c_str()) != 0) std::fprintf(stderr, "unpacking failed: %s\n", unpack.c_str());
  // Standard error joins the pipe, so a warning from yara is counted as a line too.
  const std::string cmd = fmt::format("yara -r '{}' '{}' 2>&1", rules.string(), into.string());
  if (FILE* pipe = ::popen(cmd.c_str(), "r")) {
    char line[4096];
    while (std::fgets(line, sizeof line, pipe) != nullptr) ++run.matches;
    ::pclose(pipe);
  }
  // Read once pclose has waited for yara, and before the unpacked tree is deleted, so the clean-up
  // is not timed.
  run.seconds = seconds_since(t0);
  std::error_code ec;
  fs::remove_all(into, ec);
  return run;
}

// Leaves out hits whose engine is "scan-ext", so that the figure can be set beside yara's line
// count.
std::size_t rule_hits(const velk::scan_ext::ArchiveScanResult& r) {
  std::size_t n = 0;
  for (const auto& h : r.hits) n += h.engine != "scan-ext" ? 1 : 0;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const int members = argc > 1 ? std::atoi(argv[1]) : 2000;
  const std::size_t kib = static_cast<std::size_t>(argc > 2 ? std::atoi(argv[2]) : 100);

  const fs::path root = velk_bench::make_temp_root("velk-archive-bench");
  if (root.empty()) return 1;
  const velk_bench::InstalledProgram program(root);
  const fs::path rules_dir = root / "resources" / "yara-rules";
  fs::create_directories(rules_dir);
  std::ofstream(rules_dir / "bench.yar") << velk_bench::rule_source();
  const fs::path zip = root / "bundle.zip";
  const fs::path tgz = root / "bundle.tar.gz";
  const Archives made = write_archives(zip, tgz, members, kib * 1024);

  // Our scan: rules found through the working folder, as in a development tree.
  if (chdir(root.c_str()) != 0) return 1;
  // Set before the first call into the scanner, so its folder and temporary files fall under the
  // root that is removed at the end.
  setenv("VELK_SCAN_EXT_DIR", (root / "scan-ext").c_str(), 1);
  setenv("TMPDIR", root.c_str(), 1);
  (void)velk::rules_slot();

  // The clocks start after the rules_slot() call above, so the time that call takes is not charged
  // to the zip scan.
  const double cpu0 = velk_bench::cpu_seconds();
  auto t0 = std::chrono::steady_clock::now();
  const auto zip_result = velk::scan_ext::scan_archive_members(zip);
  const double ours_zip = seconds_since(t0);
  // Ends the zip measurement and begins the one for tar.gz.
  const double cpu1 = velk_bench::cpu_seconds();
  const double ours_zip_cpu = cpu1 - cpu0;
  t0 = std::chrono::steady_clock::now();
  const auto tgz_result = velk::scan_ext::scan_archive_members(tgz);
  const double ours_tgz = seconds_since(t0);
  const double ours_tgz_cpu = velk_bench::cpu_seconds() - cpu1;

  const fs::path rules = rules_dir / "bench.yar";
  // The passed true asks for the child processes' time, as the tools run outside this process. The
  // readings before, between and after the two runs give each its share.
  const double child0 = velk_bench::cpu_seconds(true);
  const ToolRun unzip_run =
      unpack_and_yara(fmt::format("unzip -q -d '{}' '{}'", (root / "out-zip").string(), zip.string()), rules, root / "out-zip");
  const double child1 = velk_bench::cpu_seconds(true);
  const ToolRun tar_run =
      unpack_and_yara(fmt::format("tar -xzf '{}' -C '{}'", tgz.string(), (root / "out-tgz").string()), rules, root / "out-tgz");

  const double unzip_cpu = child1 - child0;
  const double tar_cpu = velk_bench::cpu_seconds(true) - child1;
  // The unpacked size is the base for all four rates, so they can be compared directly.
  const double mib = static_cast<double>(made.unpacked) / (1024.0 * 1024.0);
  fmt::print("archives: {} members, {:.1f} MiB unpacked; zip {:.1f} MiB, tar.gz {:.1f} MiB; rules: 201\n", members, mib,
             static_cast<double>(fs::file_size(zip)) / 1048576.0, static_cast<double>(fs::file_size(tgz)) / 1048576.0);
  fmt::print("velk zip            : {:.3f} s  {:7.1f} MiB/s  rule hits {} (bomb {})\n", ours_zip, mib / ours_zip,
             rule_hits(zip_result), zip_result.bomb);
  fmt::print("unzip -q + yara -r  : {:.3f} s  {:7.1f} MiB/s  matches {}\n", unzip_run.seconds, mib / unzip_run.seconds,
             unzip_run.matches);
  fmt::print("velk tar.gz         : {:.3f} s  {:7.1f} MiB/s  rule hits {} (bomb {})\n", ours_tgz, mib / ours_tgz,
             rule_hits(tgz_result), tgz_result.bomb);
  fmt::print("tar -xzf + yara -r  : {:.3f} s  {:7.1f} MiB/s  matches {}\n", tar_run.seconds, mib / tar_run.seconds,
             tar_run.matches);
  // Below 1 means that velk was faster. The targets are printed for the reader and do not change
  // the exit status.
  fmt::print("ratio velk/(unzip+yara) (time): {:.2f} (target <= 0.50)\n", ours_zip / unzip_run.seconds);
  fmt::print("ratio velk/(tar+yara) (time): {:.2f} (target <= 0.60)\n", ours_tgz / tar_run.seconds);
  fmt::print("processor time zip: velk {:.2f} s, unzip + yara {:.2f} s, ratio {:.2f}\n", ours_zip_cpu, unzip_cpu,
             ours_zip_cpu / unzip_cpu);
  fmt::print("processor time tar.gz: velk {:.2f} s, tar + yara {:.2f} s, ratio {:.2f}\n", ours_tgz_cpu, tar_cpu,
             ours_tgz_cpu / tar_cpu);

  // The error code keeps a failed clean-up from throwing after the results are printed.
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
