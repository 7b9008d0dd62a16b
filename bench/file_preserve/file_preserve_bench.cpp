// bench_file_preserve [FILES]
//
// Generates a tree within the walk's caps: FILES files (default 1,400) of
// random bytes from 4 KiB to 4 MiB (sizes spread evenly on a log scale) in
// 20 folders, plus two files of 40 MiB. In one run, on the same tree and the
// same volume, it preserves the tree with the engine (walk, copy, flush,
// dropped pages, read-back digest, folder flushes, manifest and recording
// into a case) and then does the same work with the standard tools: `cp -r`,
// `sha256sum` of the source and of the copy, and `sync`. It prints both
// sides' MB/s, their ratio (target: within 1.5x) and the peak memory after
// the small files and after the 40 MiB ones, which must not differ.
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "../common/bench_tree.h"
#include "assurance/case_store/case_store.h"
#include "assurance/file_preserve/file_preserve.h"
#include "velk/platform/file_ops.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using velk_bench::peak_rss_kib;
using velk_bench::seconds_since;
using namespace velk::assurance;

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1400;
  const fs::path root = velk_bench::make_temp_root("velk-file-preserve-bench");
  if (root.empty()) return 1;
  ::setenv("OSTEL_DEVICE_ASSURANCE_ROOT", (root / "store").c_str(), 1);
  const fs::path src = root / "Documents";

  std::mt19937_64 rng(42);
  std::uint64_t total = 0;
  for (int i = 0; i < files; ++i) {
    const double t = files > 1 ? static_cast<double>(i) / (files - 1) : 0.0;
    const auto bytes = static_cast<std::uint64_t>(4096.0 * std::pow(1024.0, t));  // 4 KiB .. 4 MiB
    const fs::path p = src / fmt::format("d{:02}", i % 20) / fmt::format("f{:05}.bin", i);
    fs::create_directories(p.parent_path());
    velk_bench::write_random_file(p, bytes, rng);
    total += bytes;
  }
  fs::create_directories(src / "large");
  for (const char* name : {"big-1.img", "big-2.img"}) {
    velk_bench::write_random_file(src / "large" / name, std::uint64_t{40} << 20, rng);
  }
  total += std::uint64_t{80} << 20;
  ::sync();
  const double mb = static_cast<double>(total) / 1e6;

  DeviceCase c;
  c.schemaVersion = 1;
  c.caseId = "VELK-2030-000001";
  c.createdAt = c.updatedAt = "2030-01-01T00:00:00+00:00";
  {
    auto lock = lock_store();
    if (!lock || !save_new_case(*lock, c)) {
      std::fprintf(stderr, "cannot make the case\n");
      return 1;
    }
  }

  // The engine.
  const fs::path run = root / "dest" / "VELK-Preserve-VELK-2030-000001";
  fs::create_directories(run.parent_path());
  auto t0 = Clock::now();
  if (auto ec = velk::platform::create_private_dir_exclusive(run)) {
    std::fprintf(stderr, "run folder: %s\n", ec.message().c_str());
    return 1;
  }
  std::vector<WalkedFile> walked;
  bool truncated = false;
  std::uint64_t bytes = 0;
  walk_preservation_sources(src, walked, truncated, bytes, Clock::now() + std::chrono::minutes(30),
                            WalkCancel::Honour);
  velk::platform::OpenedDir run_dir = velk::platform::open_dir_nofollow(fs::canonical(run));
  if (!run_dir.ok()) {
    std::fprintf(stderr, "run folder: %s\n", run_dir.error.message().c_str());
    return 1;
  }
  (void)make_label_folder(run_dir.dir, "Documents");
  PreservationRunFacts facts;
  facts.caseId = c.caseId;
  facts.startedAt = "2030-01-01T00:00:00+00:00";
  facts.sourceRoots = {src.string()};
  facts.destination = run;
  facts.filesPlanned = static_cast<std::uint32_t>(walked.size());
  facts.bytesPlanned = bytes;
  facts.truncated = truncated;
  facts.consentAcknowledged = true;
  long rss_small = 0;
  bool failed = false;
  for (const WalkedFile& f : walked) {
    if (f.sizeBytes >= (std::uint64_t{40} << 20) && rss_small == 0) rss_small = peak_rss_kib();
    FileOutcome o = copy_and_verify_file({f, "Documents"}, run_dir.dir);
    if (o.copied) {
      ++facts.filesCopied;
      facts.bytesCopied += o.bytesCopied;
    }
    if (o.entry && o.entry->verified) ++facts.filesVerified;
    if (o.failureLine) facts.verifyFailures.push_back(*o.failureLine);
    if (o.entry && facts.entries.size() < 400) facts.entries.push_back(*o.entry);
    failed = failed || o.failed;
  }
  // No 40 MiB file was walked: the figure is the whole run.
  if (rss_small == 0) rss_small = peak_rss_kib();
  auto flushed = flush_preservation_folders(run);
  facts.status = failed || !flushed ? FilePreserveStatus::Failed : FilePreserveStatus::CompleteWithWarnings;
  facts.finishedAt = "2030-01-01T00:01:00+00:00";
  auto recorded = record_preservation_result(c, new_preservation_manifest(std::move(facts)), "bench",
                                             "preservation_completed");
  const double ours_s = seconds_since(t0);
  const long rss_all = peak_rss_kib();

  // The standard tools on the same tree and volume.
  t0 = Clock::now();
  const std::string cmd = fmt::format(
      "cp -r '{0}' '{1}' && find '{0}' -type f -print0 | xargs -0 sha256sum >/dev/null && "
      "find '{1}' -type f -print0 | xargs -0 sha256sum >/dev/null && sync",
      src.string(), (root / "cp-copy").string());
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "command failed: %s\n", cmd.c_str());
  const double tools_s = seconds_since(t0);

  std::printf("%zu files planned (%.1f MB), %s\n", walked.size(), mb, truncated ? "capped" : "within the caps");
  std::printf("  engine walk+copy+verify+record: %.2f s (%.1f MB/s) %s\n", ours_s, mb / ours_s,
              recorded ? "recorded" : recorded.error().c_str());
  std::printf("  cp -r + sha256sum x2 + sync  : %.2f s (%.1f MB/s)\n", tools_s, mb / tools_s);
  std::printf("  ratio engine/tools: %.2f (target 1.50)\n", ours_s / tools_s);
  std::printf("  peak RSS: %ld KiB before the 40 MiB files, %ld KiB after\n", rss_small, rss_all);
  fs::remove_all(root);
  return recorded && !failed ? 0 : 1;
}
