// The capability soak: the evaluate path timed over lab fixtures (the EICAR
// buffer, a clean file, a missing file) through the process-wide AV service
// core, with the honest statement that no privileged mark was made.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include "vantrel/engine/scan_outcome.h"
#include "vantrel/engine/service_core.h"
#include "velk/base/json/codec.h"
#include "velk/base/result.h"

namespace velk::realtime {

inline constexpr std::uint32_t kCapSoakDefaultN = 256;
inline constexpr std::uint32_t kCapSoakMaxN = 10000;
inline constexpr std::string_view kCapSoakFolderPrefix = "velk-cap-soak-";
inline constexpr std::string_view kCapSoakCleanName = "benign.txt";
inline constexpr std::string_view kCapSoakCleanBytes = "hello-velk-lab-clean";
inline constexpr std::string_view kCapSoakAbsentName = "absent.bin";
inline constexpr std::string_view kPrivilegedMark = "skip_or_simulate";

struct CapSoakReport {
  std::uint32_t n = 0;
  std::uint32_t blocks = 0;
  std::uint32_t allows = 0;
  std::uint32_t unknowns = 0;
  std::uint32_t errors = 0;
  double p99Ms = 0.0;
  double wallMs = 0.0;
  bool fanotifyProbe = false;
  std::string privilegedMark;
  std::string statement;
  bool zeroDilution = true;
};

// The iteration count: 256 without one, 0 → 1, above 10000 → 10000.
std::uint32_t cap_soak_iterations(std::optional<std::uint32_t> n);

// The engine's decision on a buffer: a known-bad digest, a built-in tell,
// the EICAR test string ("deterministic rules prevention", "hit:eicar-test"),
// else inconclusive "buffer had no deterministic indicator".
ScanOutcome decide_buffer(const engine::ServiceCore& core, std::span<const std::uint8_t> bytes);

// Runs the soak. Its fixtures lie in a fresh private folder
// "velk-cap-soak-<pid>-<random>" of the temporary folder, made for this call
// alone; the call removes what it made there and nothing else. Failures are
// counted, never raised.
CapSoakReport fanotify_cap_soak(std::optional<std::uint32_t> n);

}  // namespace velk::realtime

template <>
struct velk::json::RecordShape<velk::realtime::CapSoakReport> {
  using T = velk::realtime::CapSoakReport;
  static constexpr std::string_view name = "CapSoakReport";
  static constexpr auto fields =
      std::tuple{field("n", &T::n),           field("blocks", &T::blocks),
                 field("allows", &T::allows), field("unknowns", &T::unknowns),
                 field("errors", &T::errors), field("p99Ms", &T::p99Ms),
                 field("wallMs", &T::wallMs), field("fanotifyProbe", &T::fanotifyProbe),
                 field("privilegedMark", &T::privilegedMark), field("statement", &T::statement),
                 field("zeroDilution", &T::zeroDilution)};
};
