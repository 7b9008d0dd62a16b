// The full scan of the drives that the pages start: the sweep's walk over
// every drive root with the sweep's limits, answered as the page's report.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "scanning/av_criteria/scan.h"
#include "velk/base/json/codec.h"
#include "velk/base/result.h"

namespace velk::av_criteria {

inline constexpr FullScanLimits kFullScanLimits{20'000, 600, 24};
inline constexpr std::string_view kNoDriveRoots =
    "full-disk scan roots are the fixed Windows drives; this host has none";

// What the page gets of a full scan.
struct FullScanAnswer {
  std::uint64_t filesSeen = 0;
  std::uint64_t filesScanned = 0;
  std::uint64_t filesSkipped = 0;
  std::uint32_t detections = 0;
  std::uint32_t remediated = 0;
  bool capped = false;
  std::string summary;
};

FullScanAnswer full_scan_answer(const FullScanReport& report);

// Runs `work` as a blocking task and waits: its report, or the runtime's
// description of why it ended without one.
using FullScanRunner = std::function<Result<FullScanReport>(std::function<FullScanReport()> work)>;

// The drive roots (existing_drive_roots; none is a failure), then
// full_scan_walk over them on the blocking task with the sweep's limits. A
// task without a result fails with "full scan task: " and its description.
Result<FullScanAnswer> full_scan(const FullScanRunner& run_blocking);
// The same over given roots.
Result<FullScanAnswer> full_scan_of(const std::vector<std::filesystem::path>& roots, const FullScanRunner& run_blocking);

}  // namespace velk::av_criteria

template <>
struct velk::json::RecordShape<velk::av_criteria::FullScanAnswer> {
  using T = velk::av_criteria::FullScanAnswer;
  static constexpr std::string_view name = "FullScanReport";
  static constexpr auto fields = std::tuple{field("filesSeen", &T::filesSeen),
                                            field("filesScanned", &T::filesScanned),
                                            field("filesSkipped", &T::filesSkipped),
                                            field("detections", &T::detections),
                                            field("remediated", &T::remediated),
                                            field("capped", &T::capped),
                                            field("summary", &T::summary)};
};
