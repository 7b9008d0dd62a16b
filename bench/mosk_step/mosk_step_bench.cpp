// bench_mosk_step [EVENTS]
//
// EVENTS file writes (default 40,000) of one process, each to a new file of
// its Documents folder a millisecond after the one before, through the mosk
// evaluator of a runtime opened in a private folder, as a build or an unzip
// gives them. The first and the last thousand events are timed apart: the
// cost of an event must not grow with the process's history (target: the
// last thousand at most 2.0 × the first). Beside it, in the same run, the
// same events through the behaviour rule engine alone (mosk off).
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "../common/bench_tree.h"
#include "velk/behavior/engine.h"
#include "velk/behavior/event.h"
#include "velk/behavior/pack.h"
#include "velk/mosk/runtime.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kSlice = 1000;

std::vector<velk::behavior::BehaviorEvent> writes_of_one_process(const fs::path& docs, std::size_t n) {
  std::vector<velk::behavior::BehaviorEvent> events(n);
  for (std::size_t i = 0; i < n; ++i) {
    velk::behavior::BehaviorEvent& e = events[i];
    e.kind = velk::behavior::EventKind::FileWrite;
    e.ts_ms = 1'700'000'000'000 + i;
    e.pid = 5150;
    e.ppid = 1;
    e.image = "/usr/bin/unzip";
    e.path = (docs / fmt::format("part{:06}.txt", i)).string();
    e.entropy = 3.0;  // ordinary text: nothing that looks like encryption
  }
  return events;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = std::max<std::size_t>(argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 40'000, 2 * kSlice);
  const fs::path root = velk_bench::make_temp_root("velk-mosk-step-bench");
  if (root.empty()) return 1;
  const fs::path docs = root / "home" / "Documents";
  fs::create_directories(docs);
  ::setenv("HOME", (root / "home").c_str(), 1);
  const std::vector<velk::behavior::BehaviorEvent> events = writes_of_one_process(docs, n);

  velk::mosk::MoskHostServices host;
  host.runtime_dir = [root] { return root / "runtime"; };
  host.is_protected_path = [](const fs::path&) { return false; };
  std::optional<velk::mosk::MoskRuntime> rt = velk::mosk::mosk_runtime_open(host);
  if (!rt) {
    std::fprintf(stderr, "the mosk runtime could not be opened\n");
    return 1;
  }
  std::vector<double> each(n);
  std::size_t decisions = 0;
  const auto t0 = Clock::now();
  for (std::size_t i = 0; i < n; ++i) {
    const auto ti = Clock::now();
    decisions += velk::mosk::mosk_evaluate_event(*rt, events[i]).size();
    each[i] = velk_bench::seconds_since(ti);
  }
  const double mosk = velk_bench::seconds_since(t0);
  double first = 0, last = 0;
  for (std::size_t i = 0; i < kSlice; ++i) {
    first += each[i];
    last += each[n - kSlice + i];
  }

  auto engine = velk::behavior::behavior_pack_load(velk::behavior::builtin_behavior_pack());
  if (!engine) {
    std::fprintf(stderr, "behaviour pack: %s\n", engine.error().c_str());
    return 1;
  }
  const auto t1 = Clock::now();
  for (const velk::behavior::BehaviorEvent& e : events) (void)velk::behavior::behavior_rules_evaluate(*engine, e);
  const double rules = velk_bench::seconds_since(t1);

  std::printf("%zu file writes of one process:\n", n);
  std::printf("  mosk evaluator      : %.3f s (%.1f us an event), %zu decisions\n", mosk, 1e6 * mosk / n, decisions);
  std::printf("  first %zu events    : %.1f us an event\n", kSlice, 1e6 * first / kSlice);
  std::printf("  last %zu events     : %.1f us an event\n", kSlice, 1e6 * last / kSlice);
  std::printf("  rule engine alone   : %.3f s (%.1f us an event)\n", rules, 1e6 * rules / n);
  std::printf("  ratio last / first thousand: %.2f (target at most 2.0)\n", last / first);
  std::printf("  ratio mosk / rule engine: %.2f\n", mosk / rules);
  std::printf("  peak memory: %ld KiB\n", velk_bench::peak_rss_kib());
  fs::remove_all(root);
  return 0;
}
