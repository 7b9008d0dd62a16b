// The deep check of a generated folder of scripts and archives (the
// benchmark rule set), compared in the same run with `yara -r` followed by
// `sha256sum` over the same files; once with the checks' pauses after every
// fourth file and once without them.
//
//   bench_threat_deep [files=600] [kib-per-script=16]
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "../common/bench_tree.h"
#include "fake_process_identity.h"
#include "formats/testing/archive_builders.h"
#include "scanning/scan_ext/archive/archive.h"
#include "scanning/threat_scan/threat_scan.h"
#include "velk/base/scoped_override.h"

namespace fs = std::filesystem;
using velk_bench::seconds_since;

namespace {

std::string script_text(std::mt19937_64& rng, int kib) {
  static constexpr const char* kLines[] = {
      "Write-Output \"step {}\"\n", "$x{} = Get-Date\n", "echo \"line {}\"\n", "if ($a -gt {}) {{ $b = 1 }}\n"};
  std::string s;
  while (s.size() < static_cast<std::size_t>(kib) * 1024) s += fmt::format(fmt::runtime(kLines[rng() % 4]), rng() % 100000);
  return s;
}

// `cmd` through the shell, timed; its standard output discarded.
double timed(const std::string& cmd) {
  const auto t0 = std::chrono::steady_clock::now();
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "command failed: %s\n", cmd.c_str());
  return seconds_since(t0);
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 600;
  const int kib = argc > 2 ? std::atoi(argv[2]) : 16;

  const fs::path root = velk_bench::make_temp_root("velk-threat-deep-bench");
  if (root.empty()) return 1;
  // The program as if installed in root/bin: its yara-rules folder holds the
  // benchmark rules (the development tree's own rules stay out).
  const fs::path rules_dir = root / "bin" / "yara-rules";
  velk::platform::testing::FakeProcessIdentity identity;
  identity.executable = root / "bin" / "velk";
  velk::ScopedOverride<velk::platform::ProcessIdentity> identity_override(identity);
  const fs::path corpus = root / "Downloads";
  fs::create_directories(rules_dir);
  fs::create_directories(corpus);
  fs::create_directories(root / "temp");
  std::ofstream(rules_dir / "bench.yar") << velk_bench::rule_source();

  // Three scripts in four, every fourth a zip of two scripts; one in a
  // hundred carries a rule's needle.
  std::mt19937_64 rng(11);
  std::uint64_t bytes = 0;
  for (int i = 0; i < files; ++i) {
    std::string body = script_text(rng, kib);
    if (i % 100 == 7) body += fmt::format("# velk-bench-needle-{:04}\n", i % 200);
    fs::path p;
    std::string data;
    if (i % 4 == 3) {
      p = corpus / fmt::format("bundle-{:04}.zip", i);
      data = velk::testarc::zip_of({{"a.ps1", body}, {"b.sh", script_text(rng, kib / 2)}}, true);
    } else {
      static constexpr const char* kExts[] = {"ps1", "sh", "js"};
      p = corpus / fmt::format("script-{:04}.{}", i, kExts[i % 3]);
      data = std::move(body);
    }
    std::ofstream(p, std::ios::binary) << data;
    bytes += data.size();
  }

  // The scratch folders below the benchmark's own temporary folder.
  setenv("VELK_SCAN_EXT_DIR", (root / "scan-ext").c_str(), 1);
  setenv("TEMP", (root / "temp").c_str(), 1);
  unsetenv("ProgramFiles");
  (void)velk::rules_status();  // compile once, outside the timings

  auto run_check = [&](std::chrono::milliseconds pause, velk::ThreatScanReport& report) {
    velk::threat_scan::ScopedPassPause p(pause);
    const auto t0 = std::chrono::steady_clock::now();
    report = velk::threat_scan::threat_check_path(corpus.string());
    return seconds_since(t0);
  };
  velk::ThreatScanReport paced, unpaced;
  const double with_pauses = run_check(std::chrono::milliseconds(8), paced);
  const double without_pauses = run_check(std::chrono::milliseconds(0), unpaced);

  // Where the time goes, without pauses.
  double collect_s = 0, rules_s = 0, ext_s = 0, core_s = 0;
  {
    velk::threat_scan::ScopedPassPause p(std::chrono::milliseconds(0));
    const auto deadline = velk::threat_scan::deadline_in(std::chrono::seconds(600));
    auto t0 = std::chrono::steady_clock::now();
    auto collected = velk::threat_scan::collect_scan_candidates({corpus}, 600, 6, deadline, false);
    collect_s = seconds_since(t0);
    std::uint64_t counter = 0;
    t0 = std::chrono::steady_clock::now();
    (void)velk::threat_scan::rule_pass(collected.candidates, counter, deadline, 4);
    rules_s = seconds_since(t0);
    t0 = std::chrono::steady_clock::now();
    for (const auto& path : collected.candidates) (void)velk::scan_ext::scan_ext_dispatch(path);
    ext_s = seconds_since(t0);
    t0 = std::chrono::steady_clock::now();
    (void)velk::threat_scan::service_core_pass(collected.candidates, counter, deadline);
    core_s = seconds_since(t0);
  }

  const double yara_s = timed(fmt::format("yara -r '{}' '{}' > /dev/null 2>&1", (rules_dir / "bench.yar").string(),
                                          corpus.string()));
  const double sha_s = timed(fmt::format("find '{}' -type f -exec sha256sum {{}} + > /dev/null", corpus.string()));
  const double tools = yara_s + sha_s;

  fmt::print("corpus: {} files, {:.1f} MiB; rules: 201\n", files, static_cast<double>(bytes) / (1024.0 * 1024.0));
  fmt::print("deep check, pauses    : {:.3f} s  hits {}  {}\n", with_pauses, paced.hits.size(), paced.summary);
  fmt::print("deep check, no pauses : {:.3f} s  hits {}\n", without_pauses, unpaced.hits.size());
  fmt::print("  collection {:.3f} s, rule pass {:.3f} s (of which the archive and script step {:.3f} s), service core {:.3f} s\n",
             collect_s, rules_s, ext_s, core_s);
  fmt::print("yara -r + sha256sum   : {:.3f} s  ({:.3f} + {:.3f})\n", tools, yara_s, sha_s);
  fmt::print("ratio check/tools with pauses: {:.2f}\n", with_pauses / tools);
  fmt::print("ratio check/tools without pauses: {:.2f} (target 1.5)\n", without_pauses / tools);

  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
