// A scan-mode sweep of a generated tree with 200 generated rules, compared in
// the same run with `yara -r -p N` over the same tree and rules. The sweep is
// the extensive mode with the user idle, so no pacing sleeps are taken: what is
// measured is the walk, the chunked reads with their overlap, the in-memory
// rule scans and the checkpoint written after every batch.
//
//   bench_scan_modes [files=2000] [kib-per-file=256] [threads=8]
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "../common/bench_tree.h"
#include "../common/installed_program.h"
#include "scanning/rules/rules.h"
#include "scanning/scan_modes/run.h"
#include "velk/platform/system_activity.h"

namespace fs = std::filesystem;
using velk_bench::seconds_since;

namespace {

std::string rule_source() {
  std::string s;
  std::mt19937_64 rng(7);
  for (int i = 0; i < 200; ++i) {
    s += fmt::format(
        "rule gen_{} {{ strings: $h1 = {{ {:02X} {:02X} {:02X} {:02X} {:02X} {:02X} {:02X} {:02X} }}\n"
        "  $t = \"velk-bench-needle-{:04}\" condition: any of them }}\n",
        i, rng() & 0xFF, rng() & 0xFF, rng() & 0xFF, rng() & 0xFF, rng() & 0xFF, rng() & 0xFF, rng() & 0xFF,
        rng() & 0xFF, i);
  }
  return s;
}

// The machine as the sweep sees it: the corpus is the one drive and the
// user has been idle for an hour.
class BenchActivity final : public velk::platform::SystemActivity {
 public:
  BenchActivity(fs::path root, unsigned threads) : root_(std::move(root)), threads_(threads) {}
  std::optional<velk::platform::InputTicks> last_input() const override {
    return velk::platform::InputTicks{0, 3'600'000};
  }
  unsigned processor_count() const override { return threads_; }
  bool lower_process_priority() override { return true; }
  bool lower_thread_priority() override { return true; }
  std::vector<fs::path> drive_roots() const override { return {root_}; }
  std::vector<velk::platform::PresentDrive> present_drives() const override {
    return {{root_, velk::platform::DriveKind::Fixed}};
  }
  std::optional<std::uint8_t> ac_line_status() const override { return 1; }
  std::vector<fs::path> mounted_roots() const override { return {}; }

 private:
  fs::path root_;
  unsigned threads_;
};

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int kib = argc > 2 ? std::atoi(argv[2]) : 256;
  const int threads = std::clamp(argc > 3 ? std::atoi(argv[3]) : 8, 1, velk::kMaxScanThreads);

  const fs::path root = velk_bench::make_temp_root("velk-scan-modes-bench");
  if (root.empty()) return 1;
  const velk_bench::InstalledProgram program(root);
  const fs::path rules_dir = root / "resources" / "yara-rules";
  const fs::path corpus = root / "corpus";
  fs::create_directories(rules_dir);
  std::ofstream(rules_dir / "bench.yar") << rule_source();

  const std::uint64_t total = velk_bench::write_tree(corpus, files, kib).bytes;

  if (chdir(root.c_str()) != 0) return 1;
  setenv("VELK_SCAN_EXT_DIR", (root / "scan-ext").c_str(), 1);
  setenv("LOCALAPPDATA", (root / "local").c_str(), 1);
  BenchActivity activity(corpus, static_cast<unsigned>(threads));
  velk::platform::ScopedOverride<velk::platform::SystemActivity> use(activity);
  if (auto rules = velk::rules_slot(); !rules.ok()) {
    std::fprintf(stderr, "rules: %s\n", rules.error().c_str());
    return 1;
  }

  const double cpu0 = velk_bench::cpu_seconds();
  auto t0 = std::chrono::steady_clock::now();
  const auto status = velk::scan_modes::run_scan_mode(velk::scan_modes::ScanMode::Extensive, false, true);
  const double ours = seconds_since(t0);
  const double ours_cpu = velk_bench::cpu_seconds() - cpu0;

  const velk_bench::YaraRun yara = velk_bench::run_yara(threads, rules_dir / "bench.yar", corpus);
  const double theirs = yara.seconds;
  const std::uint64_t yara_lines = yara.lines;
  const double theirs_cpu = velk_bench::cpu_seconds(true);

  const double mib = static_cast<double>(total) / (1024.0 * 1024.0);
  fmt::print("corpus: {} files, {:.1f} MiB; rules: 200; threads: {}\n", files, mib, threads);
  fmt::print("velk extensive sweep: {:.3f} s  {:8.1f} MiB/s  files {} hits {} ({} {})\n", ours, mib / ours,
             status.filesScanned, status.hits.size(), status.phase, status.messageCode);
  fmt::print("yara -r -p {:<2}       : {:.3f} s  {:8.1f} MiB/s  hits {}\n", threads, theirs, mib / theirs, yara_lines);
  fmt::print("ratio velk/yara (time): {:.2f} (target <= 0.60)\n", ours / theirs);
  fmt::print("processor time: velk {:.2f} s, yara {:.2f} s, ratio {:.2f}\n", ours_cpu, theirs_cpu, ours_cpu / theirs_cpu);
  fmt::print("peak RSS: {} KiB\n", velk_bench::peak_rss_kib());

  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
