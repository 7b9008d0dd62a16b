// The scan-extension settings as the pages send and receive them, and the
// update that checks a user's exclusions, audits every change and saves.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "scanning/scan_ext/scan_ext.h"
#include "velk/base/json/codec.h"
#include "velk/base/result.h"

namespace velk {

inline constexpr std::size_t kMaxExclusions = 256;

// The refusal text for one exclusion path (already trimmed), or nothing when
// it may be saved. Windows forms are judged by the Windows rules on every
// build; on a build for another system a path beginning with "/" is also
// absolute.
std::optional<std::string> exclusion_path_refusal(std::string_view path);

// The update of the pages: normalises and checks `sent`, audits the changes
// and saves the settings; answers the settings saved or the refusal text.
// The stored settings are read and written under the settings lock.
Result<ScanExtSettings> scan_ext_settings_update(ScanExtSettings sent);

}  // namespace velk

template <>
struct velk::json::EnumWords<velk::ScanSchedule> {
  static constexpr std::string_view name = "ScanSchedule";
  static constexpr std::array words = {std::pair{velk::ScanSchedule::Off, std::string_view{"off"}},
                                       std::pair{velk::ScanSchedule::Daily, std::string_view{"daily"}},
                                       std::pair{velk::ScanSchedule::Weekly, std::string_view{"weekly"}}};
};

template <>
struct velk::json::RecordShape<velk::ScanExtSettings> {
  using T = velk::ScanExtSettings;
  static constexpr std::string_view name = "ScanExtSettings";
  static constexpr auto fields = std::tuple{default_field("scanArchives", &T::scan_archives),
                                            default_field("scanScriptsMacros", &T::scan_scripts_macros),
                                            default_field("scanRemovable", &T::scan_removable),
                                            default_field("memoryScan", &T::memory_scan),
                                            default_field("schedule", &T::schedule),
                                            nullable_field("lastScanUnix", &T::last_scan_unix),
                                            default_field("exclusionPaths", &T::exclusion_paths),
                                            default_field("exclusionExtensions", &T::exclusion_extensions)};
};
