// The update-and-patch page's scan. This build enumerates nothing on
// Windows: the scan answers a fixed record that says so, and counts of
// outdated items are never estimated. Applying one item is the care
// module's (update_posture_apply_worker).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "velk/base/json/codec.h"

namespace velk::diagnostics {

struct UpdatePostureItem {
  std::string id;
  std::string name;
  std::string source;  // "os", "homebrew", "bundle", "winget", "other"
  std::optional<std::string> installedVersion;
  std::optional<std::string> availableVersion;
  std::string state;  // "current", "outdated", "unknown"
  std::string riskFraming;
  std::optional<std::string> updateHandle;
  bool canUpdate = false;
  bool operator==(const UpdatePostureItem&) const = default;
};

struct UpdatePostureScan {
  bool ok = false;
  std::string summary;
  std::vector<UpdatePostureItem> items;
  std::uint32_t outdatedCount = 0;
  std::uint32_t unknownCount = 0;
  std::uint32_t currentCount = 0;
  std::string platformNote;
  std::string scannedAt;
  bool operator==(const UpdatePostureScan&) const = default;
};

// The scan this build answers, taken now.
UpdatePostureScan update_posture_scan_record();
// The record of a failed scan worker: "Update posture scan worker failed: " + `what`.
UpdatePostureScan update_posture_scan_failed(std::string_view what);
// The scan on the blocking pool; never fails.
UpdatePostureScan update_posture_scan_task();

}  // namespace velk::diagnostics

template <>
struct velk::json::RecordShape<velk::diagnostics::UpdatePostureItem> {
  using T = velk::diagnostics::UpdatePostureItem;
  static constexpr std::string_view name = "UpdatePostureItem";
  static constexpr auto fields =
      std::tuple{field("id", &T::id),
                 field("name", &T::name),
                 field("source", &T::source),
                 nullable_field("installedVersion", &T::installedVersion),
                 nullable_field("availableVersion", &T::availableVersion),
                 field("state", &T::state),
                 field("riskFraming", &T::riskFraming),
                 nullable_field("updateHandle", &T::updateHandle),
                 field("canUpdate", &T::canUpdate)};
};

template <>
struct velk::json::RecordShape<velk::diagnostics::UpdatePostureScan> {
  using T = velk::diagnostics::UpdatePostureScan;
  static constexpr std::string_view name = "UpdatePostureScan";
  static constexpr auto fields =
      std::tuple{field("ok", &T::ok),
                 field("summary", &T::summary),
                 field("items", &T::items),
                 field("outdatedCount", &T::outdatedCount),
                 field("unknownCount", &T::unknownCount),
                 field("currentCount", &T::currentCount),
                 field("platformNote", &T::platformNote),
                 field("scannedAt", &T::scannedAt)};
};
