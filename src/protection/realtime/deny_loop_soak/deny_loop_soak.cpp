/*
 * Runs a loop that picks each decision from the iteration number, so the counts depend only on n
 * while the timings depend on the clock. Each turn is timed by itself, and the percentile is read
 * from the sorted latencies afterwards. Bounding n first keeps that list non-empty and limits its
 * size.
 */
#include "protection/realtime/deny_loop_soak/deny_loop_soak.h"

#include <algorithm>
#include <chrono>

#include <velk/platform/clock.h>

namespace velk::realtime {
namespace {

// Stays at the largest value instead of wrapping to 0.
void add_one(std::uint32_t& c) {
  if (c != UINT32_MAX) ++c;
}

// (whole seconds + nanoseconds / 10^9) * 1000.
double elapsed_ms(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  // For 1.5 s, secs is 1 and nanos is 500,000,000, which gives (1 + 0.5) * 1000 = 1500 ms.
  const auto d = to - from;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs);
  return (static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1e9) * 1000.0;
}

// Kind 3 reaches the default and is allowed; kind 0 is handled by the caller and does not come
// here.
SoakDecision soak_decision(std::uint32_t kind) {
  switch (kind) {
    case 1: return SoakBlock{.rule = "soak-eicar", .signals = {"eicar"}, .score = 1.0f};
    case 2: return SoakUnknown{.reason = "soak-partial"};
    default: return SoakAllow{};
  }
}

}  // namespace

std::uint32_t deny_soak_iterations(std::optional<std::uint32_t> n) {
  if (!n) return kDenySoakDefault;
  if (*n == 0) return 1;
  return std::min(*n, kDenySoakMax);
}

// The product is truncated: 2000 gives 1980, and 1 gives 0.99 and so index 0.
std::size_t p99_index(std::size_t count) {
  const auto at = static_cast<std::size_t>(static_cast<double>(count) * 0.99);
  return std::min(at, count - 1);
}

DenyDecisionSoak deny_decision_soak(std::optional<std::uint32_t> n) {
  DenyDecisionSoak r;
  r.n = deny_soak_iterations(n);
  std::vector<double> latencies;
  latencies.reserve(r.n);
  const platform::Clock& clock = platform::clock();
  const auto start = clock.monotonic_now();
  for (std::uint32_t i = 0; i < r.n; ++i) {
    const auto began = clock.monotonic_now();
    const std::uint32_t kind = i % 4;
    if (kind == 0) {
      // The program's own process is never held back.
      add_one(r.selfBypassAllows);
      // Bypasses count as allows too, so allowCount and denyCount add up to n. With n = 5 the
      // kinds are 0, 1, 2, 3, 0: 3 allows, 2 denies, 2 bypasses.
      add_one(r.allowCount);
    } else {
      const SoakDecision d = soak_decision(kind);
      if (std::holds_alternative<SoakAllow>(d)) {
        add_one(r.allowCount);
      } else {
        add_one(r.denyCount);
      }
    }
    latencies.push_back(elapsed_ms(began, clock.monotonic_now()));
  }
  // Read before the sort, so sorting is not part of the measured time.
  r.wallMs = elapsed_ms(start, clock.monotonic_now());
  std::sort(latencies.begin(), latencies.end());
  r.p99Ms = latencies[p99_index(latencies.size())];
  r.statement = "Decision-path soak n=" + std::to_string(r.n) +
                ": Block/Unknown\u2192DENY, Allow\u2192ALLOW, self-bypass modelled; live kernel FAN_DENY loop NOT "
                "claimed.";
  return r;
}

}  // namespace velk::realtime
