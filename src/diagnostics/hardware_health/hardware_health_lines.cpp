// The three verdict lines of a live sample, from what the scripts printed.
#include <algorithm>
#include <cmath>

#include "diagnostics/hardware_health/hardware_health.h"
#include "velk/base/number_text.h"

namespace velk::diagnostics {

namespace {
constexpr std::string_view kMemoryUnavailable = "Memory pressure: Unavailable \xE2\x80\x94 ";
constexpr std::string_view kCountersNotReadable =
    "Memory pressure: Unavailable \xE2\x80\x94 counters not readable.";
constexpr std::string_view kDot = " \xC2\xB7 ";      // " · "
// The literal is split because C is a hex digit and would otherwise be read as part of the \xB0
// escape.
constexpr std::string_view kDegrees = "\xC2\xB0" "C";  // "°C"
}  // namespace

// With 4096 free of 16384 MB, 12288 * 100 / 16384 gives "~75%". The divisor is at least 1, so a
// total of 0 does not divide by zero.
std::string physical_used_suffix(const MemCounters& counters) {
  if (!counters.FreePhysMb || !counters.TotalPhysMb) return {};
  const double total = *counters.TotalPhysMb;
  const double used_pct = (total - *counters.FreePhysMb) * 100.0 / std::max(total, 1.0);
  return std::string(kDot) + "Physical used ~" + decimal_text(std::round(used_pct)) + "%";
}

// The order of the tests decides the wording. A failed run comes first, then a non-empty Error,
// which wins over any figures that came with it; an empty Error is ignored.
std::string memory_pressure_line(const Result<MemCounters>& counters) {
  if (!counters) return std::string(kMemoryUnavailable) + counters.error();
  const MemCounters& m = *counters;
  if (m.Error && !m.Error->empty()) return std::string(kMemoryUnavailable) + *m.Error;
  const auto& c = m.CommittedPct;
  const auto& a = m.AvailableMb;
  if (c && !a) return "Commit in use " + decimal_text(*c) + "%";
  if (c && a) {
    // The source is compared exactly, case included, and an absent one is unequal. Both figures
    // with any other source count as unreadable.
    if (m.Source == "Get-Counter") {
      return "Commit in use " + decimal_text(*c) + "%" + std::string(kDot) + "Available " + decimal_text(*a) +
             " MB (Get-Counter)";
    }
    return std::string(kCountersNotReadable);
  }
  if (a) {
    if (m.Source == "Win32_OperatingSystem") {
      return "Available " + decimal_text(*a) + " MB (Win32_OperatingSystem)" + physical_used_suffix(m);
    }
    return "Available " + decimal_text(*a) + " MB";
  }
  return std::string(kCountersNotReadable);
}

std::optional<std::string> thermal_zone_text(const ThermalRow& row) {
  if (!row.Celsius) return std::nullopt;
  std::string name = "zone";
  if (row.Name) {
    // "ACPI\ThermalZone\TZ00_0" becomes "TZ00_0"; a name without a backslash is kept whole.
    const std::size_t slash = row.Name->rfind('\\');
    name = slash == std::string::npos ? *row.Name : row.Name->substr(slash + 1);
  }
  return name + ": " + decimal_text(*row.Celsius) + std::string(kDegrees);
}

std::string thermal_line(const Result<RowsWrap<ThermalRow>>& rows) {
  if (!rows || rows->Rows.empty()) return std::string(kThermalNotExposed);
  std::string line;
  std::size_t shown = 0;
  for (const ThermalRow& row : rows->Rows) {
    // The limit counts zones with a reading, so rows skipped below use up no place.
    if (shown == kThermalZonesShown) break;
    auto text = thermal_zone_text(row);
    if (!text) continue;
    // The heading is written only with the first reading, so line stays empty while shown is 0.
    line += shown++ == 0 ? "Thermal: " : kDot;
    line += *text;
  }
  // Rows came back but none had a temperature, which is worded differently from having no rows.
  return shown == 0 ? std::string(kThermalNoReadings) : line;
}

std::string wear_line(const Result<RowsWrap<WearRow>>& rows) {
  if (!rows || rows->Rows.empty()) return std::string(kWearUnavailable);
  std::string line = "SSD wear (storage reliability): ";
  // Here the limit counts rows, unlike in thermal_line: a disk without counters takes one of the
  // three places and is reported as such.
  const std::size_t n = std::min(rows->Rows.size(), kWearDisksShown);
  for (std::size_t i = 0; i < n; ++i) {
    const WearRow& row = rows->Rows[i];
    if (i > 0) line += "; ";
    line += "disk " + row.DeviceId.value_or("?") + ": ";
    if (row.Wear && row.Temperature) {
      line += "Wear=" + std::to_string(*row.Wear) + " Temp=" + std::to_string(*row.Temperature) + std::string(kDegrees);
    } else if (row.Wear) {
      line += "Wear=" + std::to_string(*row.Wear);
    } else if (row.Temperature) {
      line += "Temp=" + std::to_string(*row.Temperature) + std::string(kDegrees) + " (Wear Unavailable)";
    } else {
      line += "reliability counters Unavailable";
    }
  }
  return line + ". Full detail in Rara Zavidi \xE2\x80\x94 never invent TBW.";
}

}  // namespace velk::diagnostics
