// One sample of the machine's vitals for a visit's before/after record, the
// large items of the user's Downloads, Desktop and Documents, and the
// process count written into a sample.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "velk/base/json/codec.h"

namespace velk::maintenance {

// Numbers that are not finite are written as null.
struct SessionMetrics {
  std::string capturedAt;
  double freeDiskGb = 0;
  double diskTotalGb = 0;
  double diskUsedPct = 0;
  double memUsedGb = 0;
  double memTotalGb = 0;
  float cpuPercent = 0;
  std::uint32_t processCount = 0;
  double swapUsedGb = 0;
  bool operator==(const SessionMetrics&) const = default;
};

struct SpaceLensEntry {
  std::string label;
  std::string path;
  double sizeGb = 0;
  std::string root;
  bool operator==(const SpaceLensEntry&) const = default;
};

struct SpaceLensReport {
  std::vector<SpaceLensEntry> entries;
  std::string note;
  std::string scannedAt;
  bool operator==(const SpaceLensReport&) const = default;
};

inline constexpr std::string_view kSpaceLensNote =
    "Capped to Downloads / Desktop / Documents with timed sizing \xE2\x80\x94 never freezes on Mail or Photos. On "
    "Windows, folder sizes use a timed capped walk (not Unix du).";

// The first 24 items of at least 0.05 GB directly inside Downloads, Desktop
// and Documents of the home folder (USERPROFILE, else HOME), largest first;
// folders sized by capped_dir_size (5 s, 4,000 files each), links by what
// the listing says of them. Blocking.
SpaceLensReport space_lens_capped();

// Writes the number of running processes into the sample; nothing else
// changes.
void refresh_process_count(SessionMetrics& sample);

}  // namespace velk::maintenance

template <>
struct velk::json::RecordShape<velk::maintenance::SessionMetrics> {
  static constexpr std::string_view name = "SessionMetrics";
  using T = velk::maintenance::SessionMetrics;
  static constexpr auto fields = std::tuple{
      field("capturedAt", &T::capturedAt),   field("freeDiskGb", &T::freeDiskGb),
      field("diskTotalGb", &T::diskTotalGb), field("diskUsedPct", &T::diskUsedPct),
      field("memUsedGb", &T::memUsedGb),     field("memTotalGb", &T::memTotalGb),
      field("cpuPercent", &T::cpuPercent),   field("processCount", &T::processCount),
      field("swapUsedGb", &T::swapUsedGb)};
};

template <>
struct velk::json::RecordShape<velk::maintenance::SpaceLensEntry> {
  static constexpr std::string_view name = "SpaceLensEntry";
  using T = velk::maintenance::SpaceLensEntry;
  static constexpr auto fields = std::tuple{field("label", &T::label), field("path", &T::path),
                                            field("sizeGb", &T::sizeGb), field("root", &T::root)};
};

template <>
struct velk::json::RecordShape<velk::maintenance::SpaceLensReport> {
  static constexpr std::string_view name = "SpaceLensReport";
  using T = velk::maintenance::SpaceLensReport;
  static constexpr auto fields =
      std::tuple{field("entries", &T::entries), field("note", &T::note), field("scannedAt", &T::scannedAt)};
};
