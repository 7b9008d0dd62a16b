// bench_ledger_read [ENTRIES] [SAMPLES]
//
// Writes a value ledger of ENTRIES lines (default 200,000) and a trend store
// of SAMPLES lines (default 200,000) into a fresh folder, then times
// build_value_ledger_snapshot (read, sort newest first, totals) and
// health_trends_status (read, seven series, forecast) beside `jq -c .` of the
// same files, and prints the ratios and this process's peak resident memory.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "../common/bench_tree.h"
#include "maintenance/health_trends/health_trends.h"
#include "maintenance/value_ledger/value_ledger.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using velk_bench::seconds_since;

int main(int argc, char** argv) {
  // Text that does not start with a number parses as 0, which gives an empty ledger instead of an
  // error.
  const std::uint64_t entries = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200'000;
  const std::uint64_t samples = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 200'000;
  const fs::path root = velk_bench::make_temp_root("velk-ledger-read-bench");
  // An empty root has to stop the run here: the joined paths below would become relative and the
  // generated files would land in the current folder.
  if (root.empty()) return 1;
  ::setenv("OSTEL_LEDGER_ROOT", (root / "ledger").c_str(), 1);
  ::setenv("OSTEL_TRENDS_ROOT", (root / "trends").c_str(), 1);
  // The folders must exist before the streams open, because an ofstream creates a file but not its
  // parent folders.
  fs::create_directories(root / "ledger");
  fs::create_directories(root / "trends");

  const fs::path ledger_file = root / "ledger" / "entries.jsonl";
  {
    // The inner block closes the stream, so the last buffered lines are on file before the size is
    // taken and the readers start.
    std::ofstream out(ledger_file, std::ios::binary);
    for (std::uint64_t i = 0; i < entries; ++i) {
      const bool measured = i % 3 == 0;
      out << fmt::format(
          R"({{"id":"le-{0}-42","recordedAt":"2025-{1:02}-{2:02}T10:{3:02}:{4:02}.500+00:00","kind":"{5}","domain":"{6}",)"
          R"("amount":{7},"unit":"{8}","titleMetricKey":"{9}","evidenceSummary":"Full System Scan visit · 8 step(s) ok",)"
          R"("assumptionLabel":null,"source":{{"comparisonId":"cmp-{0}-42","sessionId":"fieldcare-{0}","interventionId":null}}}})"
          "\n",
          1741255200500 + i, 1 + i % 12, 1 + i % 28, i % 60, (i / 60) % 60, measured ? "measured" : "restraint",
          measured ? "storageReclaimedBytes" : "checksRun", measured ? 1048576 + i : 8, measured ? "bytes" : "count",
          measured ? "storage.reclaimed_bytes.measured" : "visit.restraint.checks_run");
    }
  }
  const fs::path trend_file = root / "trends" / "samples.jsonl";
  {
    std::ofstream out(trend_file, std::ios::binary);
    for (std::uint64_t i = 0; i < samples; ++i) {
      const std::string gap = i % 7 == 0 ? "null" : fmt::format("{}", 8.0 + static_cast<double>(i % 8) / 4);
      // Free disk space drops by 0.001 a line, from 500 to 300.001 at the last of 200,000 samples,
      // so the series has a clear downward slope.
      out << fmt::format(
          R"({{"recordedAt":"2025-{0:02}-{1:02}T{2:02}:{3:02}:00+00:00","sessionId":"fc-{4}","freeDiskGb":{5},)"
          R"("diskUsedPct":{6},"memUsedGb":{7},"memTotalGb":16.0,"swapUsedGb":0.25,"postureScore":{8},)"
          R"("ostelIndexScore":89,"ssdWearPct":null,"note":"field_care_run"}})"
          "\n",
          1 + i % 12, 1 + i % 28, i % 24, i % 60, 1741255200500 + i, 500.0 - static_cast<double>(i) / 1000, 40.0 + static_cast<double>(i % 50) / 10,
          gap, i % 101);
    }
  }
  const double ledger_mib = static_cast<double>(fs::file_size(ledger_file)) / (1 << 20);
  const double trend_mib = static_cast<double>(fs::file_size(trend_file)) / (1 << 20);

  auto t0 = Clock::now();
  // The call takes no path, so the environment variables must be set before it.
  const auto snap = velk::value_ledger::build_value_ledger_snapshot();
  const double snap_s = seconds_since(t0);
  t0 = Clock::now();
  const auto status = velk::health_trends::build_health_trends_status();
  const double status_s = seconds_since(t0);
  // This time includes starting the shell and jq, which weighs heavily on the ratio when the files
  // are small.
  const double jq_ledger = velk_bench::timed_shell(fmt::format("jq -c . '{}' > /dev/null", ledger_file.string()));
  const double jq_trend = velk_bench::timed_shell(fmt::format("jq -c . '{}' > /dev/null", trend_file.string()));

  // Written and read counts stand side by side, so a reader that drops lines shows up and its time
  // is not taken for a full read.
  std::printf("entries: %llu (%.1f MiB), read %u, restraint checks %u\n", static_cast<unsigned long long>(entries),
              ledger_mib, snap.status.entryCount, snap.totals.restraintCheckCount);
  std::printf("samples: %llu (%.1f MiB), read %u, forecast ok %d\n", static_cast<unsigned long long>(samples), trend_mib,
              status.sampleCount, status.forecast.ok ? 1 : 0);
  // A ratio below 1 means the snapshot was faster than jq: 0.5 s against 1.0 s prints 0.50.
  std::printf("value ledger snapshot: %.3f s   jq -c: %.3f s   ratio %.2f\n", snap_s, jq_ledger, snap_s / jq_ledger);
  std::printf("health trends status:  %.3f s   jq -c: %.3f s   ratio %.2f\n", status_s, jq_trend, status_s / jq_trend);
  std::printf("peak resident memory: %.1f MiB\n", static_cast<double>(velk_bench::peak_rss_kib()) / 1024.0);
  std::error_code ec;
  // The error code overload does not throw, so a failed cleanup leaves the results and the exit
  // status as they are.
  fs::remove_all(root, ec);
  return 0;
}
