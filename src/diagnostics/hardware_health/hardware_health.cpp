/*
 * Builds one LiveSample from two kinds of source: a system snapshot for the percentage and the
 * gigabytes, and three helpers whose results go straight into the line builders. Each helper tries
 * the platform's own reading first and starts PowerShell only when there is none, and both routes
 * yield the same record type. Failures travel as Results until a line builder words them, so the
 * sampler itself has no error path.
 */
#include "diagnostics/hardware_health/hardware_health.h"

#include <algorithm>

#include "support/clock.h"
#include "velk/platform/machine_readings.h"
#include "velk/platform/system_info.h"

namespace velk::diagnostics {

namespace {

constexpr double kGiB = 1073741824.0;

Result<MemCounters> memory_counters() {
  if (auto m = platform::machine_readings().memory()) {
    // CommittedPct stays empty, so memory_pressure_line takes its branch for available memory
    // alone.
    return MemCounters{std::nullopt, m->available_mb, m->free_phys_mb, m->total_phys_mb, m->source, std::nullopt};
  }
  return powershell_record<MemCounters>(powershell_run(kMemoryScript, {}, kMemoryScriptTimeoutSecs));
}

Result<RowsWrap<ThermalRow>> thermal_rows() {
  if (auto zones = platform::machine_readings().thermal_zones()) {
    RowsWrap<ThermalRow> rows;
    for (const auto& z : *zones) rows.Rows.push_back({z.name, z.celsius});
    return rows;
  }
  return powershell_rows<ThermalRow>(powershell_run(kThermalRowsScript, {}, kThermalScriptTimeoutSecs));
}

Result<RowsWrap<WearRow>> wear_rows() {
  if (auto disks = platform::machine_readings().disk_wear()) {
    RowsWrap<WearRow> rows;
    for (const auto& d : *disks) rows.Rows.push_back({d.device_id, d.wear, d.temperature});
    return rows;
  }
  return powershell_rows<WearRow>(powershell_run(kWearScript, {}, kWearScriptTimeoutSecs));
}

}  // namespace

LiveSample hardware_health_windows() {
  LiveSample s;
  const platform::SystemSnapshot snap = platform::system_info().snapshot_over(platform::kProcessorWindow);
  // The subtraction below is unsigned: if available exceeded total, the used figure would wrap to
  // a huge number instead of being 0.
  const std::uint64_t available = std::min(snap.memory_available_bytes, snap.memory_total_bytes);
  s.cpuPercent = snap.cpu_percent;
  s.memTotalGb = static_cast<double>(snap.memory_total_bytes) / kGiB;
  s.memUsedGb = static_cast<double>(snap.memory_total_bytes - available) / kGiB;
  s.swapUsedGb = static_cast<double>(snap.swap_used_bytes) / kGiB;

  s.memoryPressure = memory_pressure_line(memory_counters());
  s.thermal = thermal_line(thermal_rows());
  s.note = wear_line(wear_rows());
  s.sampledAt = now_rfc3339_exact();
  return s;
}

}  // namespace velk::diagnostics
