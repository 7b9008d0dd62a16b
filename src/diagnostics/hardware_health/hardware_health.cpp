#include "diagnostics/hardware_health/hardware_health.h"

#include <algorithm>

#include "support/clock.h"
#include "velk/platform/system_info.h"

namespace velk::diagnostics {

namespace {
constexpr double kGiB = 1073741824.0;
}  // namespace

LiveSample hardware_health_windows() {
  LiveSample s;
  const platform::SystemSnapshot snap = platform::system_info().snapshot_over(platform::kProcessorWindow);
  const std::uint64_t available = std::min(snap.memory_available_bytes, snap.memory_total_bytes);
  s.cpuPercent = snap.cpu_percent;
  s.memTotalGb = static_cast<double>(snap.memory_total_bytes) / kGiB;
  s.memUsedGb = static_cast<double>(snap.memory_total_bytes - available) / kGiB;
  s.swapUsedGb = static_cast<double>(snap.swap_used_bytes) / kGiB;

  s.memoryPressure = memory_pressure_line(powershell_record<MemCounters>(powershell_run(kMemoryScript, {}, kMemoryScriptTimeoutSecs)));
  s.thermal = thermal_line(powershell_rows<ThermalRow>(powershell_run(kThermalRowsScript, {}, kThermalScriptTimeoutSecs)));
  s.note = wear_line(powershell_rows<WearRow>(powershell_run(kWearScript, {}, kWearScriptTimeoutSecs)));
  s.sampledAt = now_rfc3339_exact();
  return s;
}

}  // namespace velk::diagnostics
