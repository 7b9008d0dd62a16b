// The three scripts of the live sampler, as Windows PowerShell runs them.
#include "diagnostics/hardware_health/hardware_health.h"

namespace velk::diagnostics {

// 'Stop' turns a failed counter query into an exception, which leads to the Win32_OperatingSystem
// fallback; if that fails too, the message goes out in Error. All three exits print the same six
// members. The fallback's figures are in kilobytes, so 4194304 / 1024 gives 4096 MB.
const std::string_view kMemoryScript = R"ps($ErrorActionPreference = 'Stop'
try {
  $c = Get-Counter -Counter @('\Memory\% Committed Bytes In Use', '\Memory\Available MBytes')
  $s = $c.CounterSamples
  $pct = ($s | Where-Object { $_.Path -like '*Committed Bytes In Use*' } | Select-Object -First 1).CookedValue
  $avail = ($s | Where-Object { $_.Path -like '*Available MBytes*' } | Select-Object -First 1).CookedValue
  [pscustomobject]@{ CommittedPct = [math]::Round([double]$pct, 1); AvailableMb = [math]::Round([double]$avail); FreePhysMb = $null; TotalPhysMb = $null; Source = 'Get-Counter'; Error = $null }
} catch {
  try {
    $os = Get-CimInstance -ClassName Win32_OperatingSystem
    $free = [math]::Round([double]$os.FreePhysicalMemory / 1024)
    $total = [math]::Round([double]$os.TotalVisibleMemorySize / 1024)
    [pscustomobject]@{ CommittedPct = $null; AvailableMb = $free; FreePhysMb = $free; TotalPhysMb = $total; Source = 'Win32_OperatingSystem'; Error = $null }
  } catch {
    [pscustomobject]@{ CommittedPct = $null; AvailableMb = $null; FreePhysMb = $null; TotalPhysMb = $null; Source = $null; Error = [string]$_.Exception.Message }
  }
})ps";

// The class reports tenths of a kelvin: 3132 gives 313.2 - 273.15 = 40.05 before rounding. A
// failed query is swallowed and leaves Rows empty, which thermal_line words as not exposed. @()
// keeps Rows an array even with no row or one, as the envelope reader requires.
const std::string_view kThermalRowsScript = R"ps($ErrorActionPreference = 'SilentlyContinue'
$rows = @()
try {
  $zones = Get-CimInstance -Namespace 'root/wmi' -ClassName MSAcpi_ThermalZoneTemperature -ErrorAction Stop
  foreach ($z in @($zones)) {
    if ($null -eq $z.CurrentTemperature) { continue }
    $rows += [pscustomobject]@{ Name = [string]$z.InstanceName; Celsius = [math]::Round(([double]$z.CurrentTemperature / 10) - 273.15, 1) }
  }
} catch {}
[pscustomobject]@{ Rows = @($rows) })ps";

// The null checks come before the casts because [uint32]$null is 0, which would pass for a real
// reading of no wear. A disk without a counter object gets no row at all, while one with empty
// counters keeps its row.
const std::string_view kWearScript = R"ps($ErrorActionPreference = 'SilentlyContinue'
$rows = @()
foreach ($d in @(Get-PhysicalDisk)) {
  $r = $d | Get-StorageReliabilityCounter
  if ($null -eq $r) { continue }
  $w = $null; if ($null -ne $r.Wear) { $w = [uint32]$r.Wear }
  $t = $null; if ($null -ne $r.Temperature) { $t = [uint32]$r.Temperature }
  $rows += [pscustomobject]@{ DeviceId = [string]$d.DeviceId; Wear = $w; Temperature = $t }
}
[pscustomobject]@{ Rows = @($rows) })ps";

}  // namespace velk::diagnostics

// The scripts this file sends to PowerShell.
velk::ScriptTable velk::diagnostics::hardware_health_scripts() {
  // The table uses the same constants that the sampler runs, so the listed text and the text sent
  // cannot differ.
  return {
      product_script("hardware_health.memory", kMemoryScript, "monitor_sample"),
      product_script("hardware_health.thermal_rows", kThermalRowsScript, "monitor_sample"),
      product_script("hardware_health.wear", kWearScript, "monitor_sample"),
  };
}
