// The Storage-module scripts of the disk page.
#include "diagnostics/disk/disk.h"

namespace velk::diagnostics {

// The outer try turns a stopping error into one object with ok = false and the message, so the
// reader has a single shape to check. The inner try has an empty catch on purpose: a disk whose
// reliability counters cannot be read adds no Reliability row, and the other disks and the volumes
// are still reported. Volumes without a drive letter are filtered out here.
const std::string_view kStorageQueryScript = R"ps(
$ErrorActionPreference = 'Stop'
try {
  $disks = @(Get-PhysicalDisk | Select-Object FriendlyName, DeviceId, MediaType, HealthStatus, OperationalStatus, Size, SerialNumber, BusType)
  $counters = @()
  foreach ($d in @(Get-PhysicalDisk)) {
    try {
      $c = $d | Get-StorageReliabilityCounter -ErrorAction Stop
      if ($c) {
        $counters += [pscustomobject]@{ DeviceId = [string]$d.DeviceId; Wear = $c.Wear; Temperature = $c.Temperature;
          ReadErrorsTotal = $c.ReadErrorsTotal; WriteErrorsTotal = $c.WriteErrorsTotal; PowerOnHours = $c.PowerOnHours }
      }
    } catch { }
  }
  $volumes = @(Get-Volume | Where-Object { $_.DriveLetter } |
    Select-Object DriveLetter, FileSystemLabel, FileSystem, Size, SizeRemaining, HealthStatus, OperationalStatus, UniqueId, DriveType)
  [pscustomobject]@{ ok = $true; PhysicalDisks = $disks; Reliability = $counters; Volumes = $volumes }
} catch {
  [pscustomobject]@{ ok = $false; __error = $_.Exception.Message }
}
)ps";

// A target with no path or no existing folder is skipped, so Entries can hold fewer than six rows.
// Each sum covers at most the first 8000 files found, which bounds the work, so a larger folder is
// reported below its real size. Targets can lie inside one another, as the temp folder usually
// does under LocalAppData, so the rows must not be added up.
const std::string_view kSpaceBreakdownScript = R"ps(
$ErrorActionPreference = 'SilentlyContinue'
$targets = @(
  @{ Label = 'User temp'; Path = $env:TEMP },
  @{ Label = 'Downloads'; Path = (Join-Path $env:USERPROFILE 'Downloads') },
  @{ Label = 'Desktop'; Path = (Join-Path $env:USERPROFILE 'Desktop') },
  @{ Label = 'Documents'; Path = (Join-Path $env:USERPROFILE 'Documents') },
  @{ Label = 'LocalAppData'; Path = $env:LOCALAPPDATA },
  @{ Label = 'Windows Temp'; Path = (Join-Path $env:SystemRoot 'Temp') })
$entries = @()
foreach ($t in $targets) {
  if (-not $t.Path -or -not (Test-Path -LiteralPath $t.Path)) { continue }
  $sum = [int64]0
  Get-ChildItem -LiteralPath $t.Path -Recurse -File -Force -ErrorAction SilentlyContinue |
    Select-Object -First 8000 | ForEach-Object { $sum += [int64]$_.Length }
  $entries += [pscustomobject]@{ Label = $t.Label; Path = $t.Path; Bytes = $sum }
}
[pscustomobject]@{ ok = $true; Entries = $entries }
)ps";

// The redirection 4>&1 merges the verbose stream into the output; without it Out-String would miss
// the progress text that becomes Detail. On an error Detail is empty and the reason is in __error.
const std::string_view kVolumeScanScript = R"ps(
$ErrorActionPreference = 'Stop'
try {
  $text = (Repair-Volume -DriveLetter $Letter -Scan -Verbose 4>&1 | Out-String)
  [pscustomobject]@{ ok = $true; Detail = $text }
} catch {
  [pscustomobject]@{ ok = $false; __error = $_.Exception.Message; Detail = '' }
}
)ps";

// Repair-Volume reports a refusal (access denied, a volume in use) as an
// error that does not stop it: -ErrorAction Stop makes it fail the step.
const std::string_view kVolumeSpotFixScript = R"ps(
$ErrorActionPreference = 'Continue'
$ok = $true
$parts = @()
try {
  $text = (Repair-Volume -DriveLetter $Letter -SpotFix -Verbose -ErrorAction Stop 4>&1 | Out-String)
  $parts += "Repair-Volume -SpotFix:`n" + $text
} catch {
  $ok = $false
  $parts += 'Repair-Volume -SpotFix FAILED: ' + $_.Exception.Message
}
[pscustomobject]@{ ok = $ok; Detail = ($parts -join "`n`n") }
)ps";

}  // namespace velk::diagnostics

// The scripts this file sends to PowerShell.
velk::ScriptTable velk::diagnostics::disk_scripts() {
  // The two volume scripts read $Letter, so their rows carry a value for it; the other two scripts
  // take no argument.
  return {
      product_script("disk.storage_query", kStorageQueryScript, "disk_overview"),
      product_script("disk.space_breakdown", kSpaceBreakdownScript, "disk_overview"),
      product_script("disk.volume_scan", kVolumeScanScript, "disk_verify_volume", {{"Letter", "C"}}),
      product_script("disk.volume_spot_fix", kVolumeSpotFixScript, "disk_repair_volume", {{"Letter", "C"}}),
  };
}
