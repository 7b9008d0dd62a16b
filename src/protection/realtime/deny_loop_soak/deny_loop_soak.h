// The deny-decision soak: times the file-access decision path over many
// synthetic decisions (own process, block, unknown, allow in turn) and
// reports how they were classified and the 99th-percentile latency. It
// scans no file, touches no bridge state and claims no live kernel loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "velk/base/json/codec.h"

namespace velk::realtime {

inline constexpr std::uint32_t kDenySoakDefault = 2000;
inline constexpr std::uint32_t kDenySoakMax = 50000;

struct DenyDecisionSoak {
  std::uint32_t n = 0;
  std::uint32_t denyCount = 0;
  std::uint32_t allowCount = 0;
  std::uint32_t selfBypassAllows = 0;
  double p99Ms = 0.0;
  double wallMs = 0.0;
  bool claimsLiveKernelLoop = false;
  bool zeroDilution = true;
  std::string statement;
};

// One decision of the soak.
struct SoakAllow {};
struct SoakBlock {
  std::string rule;
  std::vector<std::string> signals;
  float score = 0.0f;
};
struct SoakUnknown {
  std::string reason;
};
using SoakDecision = std::variant<SoakAllow, SoakBlock, SoakUnknown>;

// 2000 when absent, 1 for 0, at most 50,000.
std::uint32_t deny_soak_iterations(std::optional<std::uint32_t> n);

// The index of the 99th percentile in `count` sorted latencies (count > 0).
std::size_t p99_index(std::size_t count);

DenyDecisionSoak deny_decision_soak(std::optional<std::uint32_t> n);

}  // namespace velk::realtime

template <>
struct velk::json::RecordShape<velk::realtime::DenyDecisionSoak> {
  using T = velk::realtime::DenyDecisionSoak;
  static constexpr std::string_view name = "DenyDecisionSoak";
  static constexpr auto fields = std::tuple{
      field("n", &T::n),
      field("denyCount", &T::denyCount),
      field("allowCount", &T::allowCount),
      field("selfBypassAllows", &T::selfBypassAllows),
      field("p99Ms", &T::p99Ms),
      field("wallMs", &T::wallMs),
      field("claimsLiveKernelLoop", &T::claimsLiveKernelLoop),
      field("zeroDilution", &T::zeroDilution),
      field("statement", &T::statement)};
};
