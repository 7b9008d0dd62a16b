// One synthetic contained check for the command line's soak run: it counts
// a soak run, raises the suspicion and checks a target that does not exist,
// then reports the counters before and after.
#pragma once

#include <cstdint>
#include <string_view>

namespace velk::skarn {

// The soak's target: no real process has this id or image.
inline constexpr std::uint32_t kSoakTargetPid = 4242001;
inline constexpr std::string_view kSoakTargetImage = "/tmp/velk-soak/synthetic-target";

struct SoakProbe {
  std::uint64_t soak_runs_before = 0;
  std::uint64_t soak_runs_after = 0;
  std::uint64_t completed_before = 0;
  std::uint64_t completed_after = 0;
  std::uint64_t blocked_before = 0;
  std::uint64_t blocked_after = 0;
  double suspicion_before = 0.0;
  double suspicion_after = 0.0;
  bool reported = false;  // the check produced a report
};

// Runs the probe on the shared state, holding its lock throughout.
SoakProbe soak_probe();

}  // namespace velk::skarn
