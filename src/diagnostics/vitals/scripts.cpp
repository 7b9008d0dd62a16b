// The scripts of the Vitals page, as Windows PowerShell runs them.
#include "diagnostics/vitals/vitals.h"

namespace velk::diagnostics {

// The raw value is in tenths of a kelvin: 3232 gives 323.2 - 273.15, about 50 degrees Celsius. The
// Stop preference turns a missing class into an exception, so the catch block still prints an
// answer. Celsius must stay an array even for one zone, because thermal_from ignores a bare
// number.
const std::string_view kThermalZonesScript = R"ps($ErrorActionPreference = 'Stop'
try {
  $zones = Get-CimInstance -Namespace 'root/wmi' -ClassName MSAcpi_ThermalZoneTemperature
  $c = @()
  foreach ($z in @($zones)) {
    if ($null -ne $z.CurrentTemperature) { $c += [math]::Round(([double]$z.CurrentTemperature / 10.0) - 273.15, 1) }
  }
  [pscustomobject]@{ ok = $true; Celsius = @($c) }
} catch {
  [pscustomobject]@{ ok = $false; __error = [string]$_.Exception.Message }
})ps";

// A missing route is silenced to $null, so it reports HasRoute false instead of landing in the
// catch block as a failed query. Of several routes the one with the lowest RouteMetric is taken.
const std::string_view kDefaultRouteScript = R"ps($ErrorActionPreference = 'Stop'
try {
  $route = Get-NetRoute -DestinationPrefix '0.0.0.0/0' -ErrorAction SilentlyContinue | Sort-Object -Property RouteMetric | Select-Object -First 1
  $alias = ''; $gateway = ''; $addr = ''
  if ($null -ne $route) {
    $alias = [string]$route.InterfaceAlias
    $gateway = [string]$route.NextHop
    $cfg = Get-NetIPConfiguration -InterfaceAlias $alias -ErrorAction SilentlyContinue | Select-Object -First 1
    if ($null -ne $cfg -and $null -ne $cfg.IPv4Address) { $addr = [string](@($cfg.IPv4Address)[0].IPAddress) }
  }
  [pscustomobject]@{ ok = $true; HasRoute = ($null -ne $route); Alias = $alias; Gateway = $gateway; Addr = $addr }
} catch {
  [pscustomobject]@{ ok = $false; __error = [string]$_.Exception.Message }
})ps";

// The @() wrapper makes Count valid for zero or one battery. Values are cast to strings because
// battery_from accepts text members and treats a JSON number as absent.
const std::string_view kBatteryScript = R"ps($ErrorActionPreference = 'Stop'
try {
  $b = @(Get-CimInstance -ClassName Win32_Battery)
  if ($b.Count -eq 0) {
    [pscustomobject]@{ ok = $true; Present = $false }
  } else {
    $first = $b[0]
    [pscustomobject]@{ ok = $true; Present = $true; Percent = [string]$first.EstimatedChargeRemaining; Status = [string]$first.BatteryStatus; Name = [string]$first.Name; Chemistry = [string]$first.Chemistry }
  }
} catch {
  [pscustomobject]@{ ok = $false; __error = [string]$_.Exception.Message }
})ps";

}  // namespace velk::diagnostics

// The scripts this file sends to PowerShell.
velk::ScriptTable velk::diagnostics::vitals_scripts() {
  // These entries use the same constants that the workers run, so an edit to a script reaches
  // both.
  return {
      product_script("vitals.thermal_zones", kThermalZonesScript, "thermal_read"),
      product_script("vitals.default_route", kDefaultRouteScript, "network_status"),
      product_script("vitals.battery", kBatteryScript, "battery_report"),
  };
}
