# Disks and SMART: the storage query, the space breakdown and the live
# sampler's wear, memory and thermal rows under mocked Windows answers, read
# by the disk page's and the monitor's workers.
BeforeAll {
  . (Join-Path $PSScriptRoot 'VelkScripts.ps1')
  New-WindowsStub Get-PhysicalDisk
  New-WindowsStub Get-StorageReliabilityCounter @('pipe:PhysicalDisk')
  New-WindowsStub Get-Volume
  New-WindowsStub Get-Counter @('Counter')
  New-WindowsStub Get-CimInstance @('ClassName', 'Namespace', 'Filter', 'Property')
  # Get-ChildItem with the file system's -File, which a mock of the cmdlet
  # loses (it is a dynamic parameter); removed again after these tests.
  New-WindowsStub Get-ChildItem @('LiteralPath', 'switch:Recurse', 'switch:File', 'switch:Force')
  function Get-Answer($Name) { Invoke-VelkScriptBlock (Get-VelkScriptBlock $Name) }
  $script:SavedEnv = @{}
  foreach ($k in 'TEMP', 'USERPROFILE', 'SystemRoot') { $script:SavedEnv[$k] = [Environment]::GetEnvironmentVariable($k) }
  $env:TEMP = 'C:\Users\tech\AppData\Local\Temp'; $env:USERPROFILE = 'C:\Users\tech'; $env:SystemRoot = 'C:\Windows'

  # Get-PhysicalDisk prints its enumerations (MediaType, HealthStatus,
  # BusType) as numbers: 4 SSD, 0 Healthy, 1 Warning, 17 NVMe.
  $script:Disks = @(
    [pscustomobject]@{ FriendlyName = 'Samsung SSD 980'; DeviceId = '0'; MediaType = 'SSD'; HealthStatus = 'Healthy'; OperationalStatus = 'OK'; Size = [uint64]1000204886016; SerialNumber = 'S64DNX0R'; BusType = 'NVMe' }
    [pscustomobject]@{ FriendlyName = 'USB Bridge'; DeviceId = '1'; MediaType = 'Unspecified'; HealthStatus = 'Warning'; OperationalStatus = 'OK'; Size = [uint64]500107862016; SerialNumber = ''; BusType = 'USB' })
}
AfterAll {
  Remove-Item -LiteralPath 'Function:\Get-ChildItem'
  foreach ($k in $script:SavedEnv.Keys) { [Environment]::SetEnvironmentVariable($k, $script:SavedEnv[$k]) }
}

Describe 'disk overview' {
  BeforeEach {
    Mock Get-PhysicalDisk { $script:Disks }
    Mock Get-StorageReliabilityCounter {
      if ($PhysicalDisk.DeviceId -eq '0') { [pscustomobject]@{ Wear = [byte]3; Temperature = [uint16]41; ReadErrorsTotal = [uint64]0; WriteErrorsTotal = [uint64]0; PowerOnHours = [uint32]1200 } }
      else { throw 'The device does not support this operation.' }
    }
    Mock Get-Volume {
      [pscustomobject]@{ DriveLetter = [char]'C'; FileSystemLabel = ''; FileSystem = 'NTFS'; Size = [uint64]107374182400; SizeRemaining = [uint64]53687091200; HealthStatus = 'Healthy'; OperationalStatus = 'OK'; UniqueId = '\\?\Volume{1b2c}\'; DriveType = 'Fixed' }
      [pscustomobject]@{ DriveLetter = $null; FileSystemLabel = 'Recovery'; FileSystem = 'NTFS'; Size = [uint64]524288000; SizeRemaining = [uint64]83886080; HealthStatus = 'Healthy' }
    }
    # Join-Path as on Windows (here it knows no drive C:).
    Mock Join-Path { $Path.TrimEnd('\') + '\' + $ChildPath }
    Mock Test-Path { $LiteralPath -eq 'C:\Users\tech\Downloads' }
    Mock Get-ChildItem -ParameterFilter { $LiteralPath -eq 'C:\Users\tech\Downloads' } {
      [pscustomobject]@{ Length = [int64]21474836480 }; [pscustomobject]@{ Length = [int64]1073741824 }
    }
  }

  It 'lists each lettered volume with the worst physical health and the reliability counters' {
    $r = Invoke-VelkCommand disk_overview -Answers @{ 'disk.storage_query' = (Get-Answer 'disk.storage_query'); 'disk.space_breakdown' = (Get-Answer 'disk.space_breakdown') }
    @($r.volumes).Count | Should -Be 1
    $v = @($r.volumes)[0]
    $v.mountPoint | Should -Be 'C:\'
    $v.name | Should -Be 'Local Disk (C:)'
    $v.sizeGb | Should -Be 100
    $v.usedGb | Should -Be 50
    $v.smartStatus | Should -Be 'Warning'
    $v.smartDetail | Should -BeLike 'Volume HealthStatus=Healthy. Physical disks: Samsung SSD 980 (id=0, SSD/NVMe): Health=Healthy; Wear=3; Temp=41*PowerOnHours=1200 | USB Bridge (id=1, Unspecified/USB): Health=Warning; Reliability counters Unavailable*'
    @($r.spaceBreakdown).Count | Should -Be 1
    @($r.spaceBreakdown)[0].sizeGb | Should -Be 21
  }

  It 'says why when the storage module cannot be read' {
    Mock Get-PhysicalDisk { throw 'Access denied' }
    $r = Invoke-VelkCommand disk_overview -Answers @{ 'disk.storage_query' = (Get-Answer 'disk.storage_query'); 'disk.space_breakdown' = (Get-Answer 'disk.space_breakdown') }
    @($r.volumes)[0].smartDetail | Should -BeLike 'Unavailable: *Access denied*'
  }
}

Describe 'live sample' {
  It 'reads memory from the counters, the ACPI zones and the disks'' wear' {
    Mock Get-Counter {
      [pscustomobject]@{ CounterSamples = @(
          [pscustomobject]@{ Path = '\\desk-7\memory\% committed bytes in use'; CookedValue = 63.4567 }
          [pscustomobject]@{ Path = '\\desk-7\memory\available mbytes'; CookedValue = 6144.4 }) }
    }
    Mock Get-CimInstance -ParameterFilter { $ClassName -eq 'MSAcpi_ThermalZoneTemperature' } {
      [pscustomobject]@{ InstanceName = 'ACPI\ThermalZone\TZ00_0'; CurrentTemperature = [uint32]3232 }
    }
    Mock Get-PhysicalDisk { $script:Disks[0] }
    Mock Get-StorageReliabilityCounter { [pscustomobject]@{ Wear = [byte]3; Temperature = [uint16]41 } }
    $r = Invoke-VelkCommand monitor_sample -Answers @{ 'hardware_health.memory' = (Get-Answer 'hardware_health.memory')
      'hardware_health.thermal_rows' = (Get-Answer 'hardware_health.thermal_rows'); 'hardware_health.wear' = (Get-Answer 'hardware_health.wear') }
    $r.memoryPressure | Should -BeLike 'Commit in use 63.5%*Available 6144 MB (Get-Counter)'
    $r.thermal | Should -BeLike 'Thermal: TZ00_0: 50.1*'
    $r.note | Should -BeLike 'SSD wear (storage reliability): disk 0: Wear=3 Temp=41*'
  }
}
