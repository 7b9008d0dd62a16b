// The live sampler of the live-monitor page: processor and memory figures
// from one system reading and three one-line verdicts in plain words
// (memory pressure, thermal zones, solid-state-disk wear), each of which
// says "Unavailable" rather than guess.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "diagnostics/hardware_health/rows_wrap.h"
#include "shell/process_runner/powershell_runner.h"
#include "velk/base/json/codec.h"
#include "velk/base/result.h"
#include "shell/process_runner/script_catalogue.h"

namespace velk::diagnostics {

struct LiveSample {
  float cpuPercent = 0;
  double memUsedGb = 0;
  double memTotalGb = 0;
  double swapUsedGb = 0;
  std::string memoryPressure;
  std::string thermal;
  std::string note;
  std::string sampledAt;
  // The file events the realtime watcher has handled since it started
  // (checked or skipped); none while realtime scanning is off. Only ever
  // grows while one watcher runs; a restart starts it again from zero.
  std::optional<std::uint64_t> realtimeEvents;
  bool operator==(const LiveSample&) const = default;
};

// What the memory script prints; a member absent or null is none.
struct MemCounters {
  std::optional<double> CommittedPct;  // NOLINT: the script's member names
  std::optional<double> AvailableMb;   // NOLINT
  std::optional<double> FreePhysMb;    // NOLINT
  std::optional<double> TotalPhysMb;   // NOLINT
  std::optional<std::string> Source;   // NOLINT
  std::optional<std::string> Error;    // NOLINT
  bool operator==(const MemCounters&) const = default;
};

struct ThermalRow {
  std::optional<std::string> Name;  // NOLINT: the ACPI instance name
  std::optional<double> Celsius;    // NOLINT
  bool operator==(const ThermalRow&) const = default;
};

struct WearRow {
  std::optional<std::string> DeviceId;     // NOLINT
  std::optional<std::uint32_t> Wear;         // NOLINT
  std::optional<std::uint32_t> Temperature;  // NOLINT: degrees Celsius
  bool operator==(const WearRow&) const = default;
};

inline constexpr std::uint64_t kMemoryScriptTimeoutSecs = 20;
inline constexpr std::uint64_t kThermalScriptTimeoutSecs = 15;
inline constexpr std::uint64_t kWearScriptTimeoutSecs = 20;
inline constexpr std::size_t kThermalZonesShown = 4;
inline constexpr std::size_t kWearDisksShown = 3;

extern const std::string_view kMemoryScript;
extern const std::string_view kThermalRowsScript;
extern const std::string_view kWearScript;

inline constexpr std::string_view kThermalNotExposed =
    "Thermal: Unavailable \xE2\x80\x94 MSAcpi_ThermalZoneTemperature not exposed (common on Boot Camp / many "
    "laptops).";
inline constexpr std::string_view kThermalNoReadings =
    "Thermal: Unavailable (MSAcpi_ThermalZoneTemperature present but no readings).";
inline constexpr std::string_view kWearUnavailable =
    "SSD wear: Unavailable from storage reliability counters on this machine (common on Boot Camp / USB "
    "bridges). Use Rara Zavidi \xE2\x80\x94 never invent TBW.";

// " · Physical used ~N%" when both physical figures are present, else "".
std::string physical_used_suffix(const MemCounters& counters);
// The memory line of the counters, or of the failure that stood in for them.
std::string memory_pressure_line(const Result<MemCounters>& counters);
// "TZ00_0: 41.5°C": the part of Name after its last backslash ("zone"
// without a name); none for a row without a reading.
std::optional<std::string> thermal_zone_text(const ThermalRow& row);
// The thermal line; a failed run or an empty list is "not exposed".
std::string thermal_line(const Result<RowsWrap<ThermalRow>>& rows);
// The wear line (`note`); a failed run or an empty list is "Unavailable".
std::string wear_line(const Result<RowsWrap<WearRow>>& rows);

// One live sample: the system reading, then the three scripts (or this
// machine's own readings where it has them) one after another. Blocking;
// every failure ends up as words inside the three lines.
LiveSample hardware_health_windows();

// The PowerShell scripts of this module (the script catalogue's table).
ScriptTable hardware_health_scripts();

}  // namespace velk::diagnostics

template <>
struct velk::json::RecordShape<velk::diagnostics::LiveSample> {
  using T = velk::diagnostics::LiveSample;
  static constexpr std::string_view name = "LiveSample";
  static constexpr auto fields =
      std::tuple{field("cpuPercent", &T::cpuPercent),         field("memUsedGb", &T::memUsedGb),
                 field("memTotalGb", &T::memTotalGb),         field("swapUsedGb", &T::swapUsedGb),
                 field("memoryPressure", &T::memoryPressure), field("thermal", &T::thermal),
                 field("note", &T::note),                     field("sampledAt", &T::sampledAt),
                 optional_field("realtimeEvents", &T::realtimeEvents)};
};

template <>
struct velk::json::RecordShape<velk::diagnostics::MemCounters> {
  using T = velk::diagnostics::MemCounters;
  static constexpr std::string_view name = "MemCounters";
  static constexpr auto fields =
      std::tuple{nullable_field("CommittedPct", &T::CommittedPct), nullable_field("AvailableMb", &T::AvailableMb),
                 nullable_field("FreePhysMb", &T::FreePhysMb),     nullable_field("TotalPhysMb", &T::TotalPhysMb),
                 nullable_field("Source", &T::Source),             nullable_field("Error", &T::Error)};
};

template <>
struct velk::json::RecordShape<velk::diagnostics::ThermalRow> {
  using T = velk::diagnostics::ThermalRow;
  static constexpr std::string_view name = "ThermalRow";
  static constexpr auto fields = std::tuple{nullable_field("Name", &T::Name), nullable_field("Celsius", &T::Celsius)};
};

template <>
struct velk::json::RecordShape<velk::diagnostics::WearRow> {
  using T = velk::diagnostics::WearRow;
  static constexpr std::string_view name = "WearRow";
  static constexpr auto fields = std::tuple{nullable_field("DeviceId", &T::DeviceId), nullable_field("Wear", &T::Wear),
                                            nullable_field("Temperature", &T::Temperature)};
};
