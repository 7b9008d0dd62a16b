/*
 * Times repeated decisions over three fixtures and counts how they end. fanotify_cap_soak makes
 * the fixtures, takes them in turn, sorts the timings for the 99th percentile and removes what it
 * made. The EICAR buffer is decided in memory by decide_buffer, while the two file paths go
 * through the service scan. Nothing here places a mark on the system, and the report's statement
 * says so.
 */
#include "protection/realtime/cap_soak/cap_soak.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <system_error>
#include <vector>

#include <velk/platform/clock.h>
#include <velk/platform/file_ops.h>
#include <velk/platform/folders.h>
#include <velk/platform/process_identity.h>

#include "protection/realtime/cap_soak/realtime_backend.h"
#include "scanning/av_service/av_service.h"
#include "support/files.h"
#include "support/fresh_folder.h"
#include "vantrel/engine/av_service.h"
#include "vantrel/engine/hash_ladder.h"
#include "vantrel/engine/tells.h"
#include "velk/base/paths.h"
#include "velk/platform/folder_walk.h"

namespace velk::realtime {
namespace {

namespace fs = std::filesystem;

// Stops at the maximum instead of wrapping round to 0.
void add_one(std::uint32_t& c) {
  if (c != UINT32_MAX) ++c;
}

double ms_between(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// The EICAR buffer decided under the lock of the process-wide core.
Result<ScanOutcome> decide_eicar() {
  const std::string_view sample = engine::self_test_string();
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(sample.data()), sample.size());
  std::optional<ScanOutcome> outcome;
  // The decision leaves the callback through outcome. A false return is the lock failure; a true
  // return with outcome still empty means that no decision was made.
  if (!engine::with_av_service_core([&](engine::ServiceCore& core) { outcome = decide_buffer(core, bytes); })) {
    return err("av service lock poisoned");
  }
  if (!outcome) return err("av service core unavailable after init");
  return std::move(*outcome);
}

// The fixture folder and what the soak put into it. Without a folder of
// its own the fixtures are named where the folder would have been, so that
// their scans find nothing and count as unknown.
struct Fixtures {
  fs::path folder;
  bool made = false;
  bool wroteClean = false;
  fs::path clean() const { return folder / kCapSoakCleanName; }
  fs::path absent() const { return folder / kCapSoakAbsentName; }
};

Fixtures make_fixtures() {
  Fixtures f;
  const fs::path temp = platform::folders().get(platform::KnownFolder::Temp);
  const std::string prefix =
      std::string(kCapSoakFolderPrefix) + std::to_string(platform::process_identity().pid()) + "-";
  auto folder = create_fresh_private_folder(temp, prefix);
  if (!folder) {
    // No folder is created here. With process id 42 the fixture paths lie under velk-cap-soak-42-,
    // and made stays false so that the clean-up touches nothing.
    f.folder = temp / utf8_path(prefix);
    return f;
  }
  f.folder = *folder;
  f.made = true;
  // A failed write is only remembered; the soak goes on.
  f.wroteClean = atomic_write_private(f.clean(), kCapSoakCleanBytes).ok();
  return f;
}

void remove_fixtures(const Fixtures& f) {
  if (!f.made) return;
  if (f.wroteClean) (void)platform::remove_file(f.clean());
  (void)platform::remove_entry(f.folder);  // only when empty: nothing but our own file is removed
}

}  // namespace

std::uint32_t cap_soak_iterations(std::optional<std::uint32_t> n) {
  if (!n) return kCapSoakDefaultN;
  return std::clamp<std::uint32_t>(*n, 1, kCapSoakMaxN);
}

ScanOutcome decide_buffer(const engine::ServiceCore& core, std::span<const std::uint8_t> bytes) {
  const Digest32 digest = engine::sha256_digest(bytes);
  // The order decides the reported reason: the first match wins, so the EICAR rule speaks only
  // when neither the digest nor a tell has matched.
  if (auto known = engine::hash_ladder_check(core.ladder, digest)) return std::move(*known);
  if (auto tell = engine::scan_builtin_tells(core.tells, bytes)) return std::move(*tell);
  if (engine::is_eicar(bytes)) return ScanPrevention{"deterministic rules prevention", {"hit:eicar-test"}, 1.0f};
  return ScanInconclusive{"buffer had no deterministic indicator"};
}

CapSoakReport fanotify_cap_soak(std::optional<std::uint32_t> requested) {
  CapSoakReport report;
  report.n = cap_soak_iterations(requested);
  const RealtimeBackendRow row = realtime_backend_row();
  report.fanotifyProbe = row.preExecIntercept;
  report.privilegedMark = std::string(kPrivilegedMark);

  const Fixtures fixtures = make_fixtures();
  const platform::Clock& clock = platform::clock();
  std::vector<double> times;
  times.reserve(report.n);
  const auto loop_start = clock.monotonic_now();
  for (std::uint32_t i = 0; i < report.n; ++i) {
    const auto started = clock.monotonic_now();
    // A placeholder, as the result needs a value before the switch; each branch replaces it.
    Result<ScanOutcome> outcome = err(std::string());
    // The fixtures take turns: 256 rounds give 86 EICAR, 85 clean and 85 absent decisions.
    switch (i % 3) {
      case 0: outcome = decide_eicar(); break;
      case 1: outcome = scanning::av_service_scan(fixtures.clean()); break;
      default: outcome = scanning::av_service_scan(fixtures.absent()); break;
    }
    // Taken before the counting, so only the decision is timed.
    times.push_back(ms_between(started, clock.monotonic_now()));
    if (!outcome) {
      // An error counts as unknown too, so blocks, allows and unknowns together give n, with
      // errors a part of the unknowns.
      add_one(report.errors);
      add_one(report.unknowns);
    } else if (std::holds_alternative<ScanClean>(*outcome)) {
      add_one(report.allows);
    } else if (std::holds_alternative<ScanPrevention>(*outcome)) {
      add_one(report.blocks);
    } else {
      add_one(report.unknowns);
    }
  }
  report.wallMs = ms_between(loop_start, clock.monotonic_now());
  std::sort(times.begin(), times.end());
  // For n = 256, floor(253.44) gives index 253, the 254th smallest time; for n = 1 it gives index
  // 0. The iteration count is at least 1, so n - 1 cannot wrap.
  const auto at = std::min<std::size_t>(static_cast<std::size_t>(std::floor(report.n * 0.99)), report.n - 1);
  report.p99Ms = times[at];
  remove_fixtures(fixtures);

  report.statement = "Evaluate-path soak n=" + std::to_string(report.n) +
                     "; privileged mark skip_or_simulate (no CAP_SYS_ADMIN / fanotify). " + row.statement;
  report.zeroDilution = true;
  return report;
}

}  // namespace velk::realtime
