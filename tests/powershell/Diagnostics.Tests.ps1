# Identity, inventory and vitals: their scripts under mocked Windows answers
# (CIM classes, Get-ComputerInfo, the Uninstall keys, routes), read by the
# diagnostics workers.
BeforeAll {
  . (Join-Path $PSScriptRoot 'VelkScripts.ps1')
  New-WindowsStub Get-CimInstance @('ClassName', 'Namespace', 'Filter', 'Property')
  New-WindowsStub Get-ComputerInfo
  New-WindowsStub Get-NetRoute @('DestinationPrefix')
  New-WindowsStub Get-NetIPConfiguration @('InterfaceAlias')
  function Get-Answer($Name) { Invoke-VelkScriptBlock (Get-VelkScriptBlock $Name) }

  $script:Dell = @{
    Win32_ComputerSystem = [pscustomobject]@{ Manufacturer = 'Dell Inc.'; Model = 'OptiPlex 7090'; Name = 'DESK-7'; Domain = 'corp.example'
      PartOfDomain = $true; TotalPhysicalMemory = [uint64]17179869184; NumberOfProcessors = 1; NumberOfLogicalProcessors = 16; SystemType = 'x64-based PC'; UserName = 'CORP\tech' }
    Win32_BIOS = [pscustomobject]@{ Manufacturer = 'Dell Inc.'; Name = '1.20.0'; SerialNumber = 'ABC123'; SMBIOSBIOSVersion = '1.20.0'; ReleaseDate = $null; Version = 'DELL   - 1072009' }
    Win32_Processor = [pscustomobject]@{ Name = 'Intel(R) Core(TM) i7-10700 CPU @ 2.90GHz'; Manufacturer = 'GenuineIntel'; NumberOfCores = 8
      NumberOfLogicalProcessors = 16; MaxClockSpeed = 2904; SocketDesignation = 'U3E1'; Architecture = 9 }
    Win32_VideoController = [pscustomobject]@{ Name = 'Intel(R) UHD Graphics 630'; AdapterRAM = [uint32]1073741824; DriverVersion = '31.0.101.2111'; DriverDate = $null; VideoProcessor = 'Intel(R) UHD Graphics Family'; Status = 'OK' }
    Win32_OperatingSystem = [pscustomobject]@{ Caption = 'Microsoft Windows 11 Pro'; Version = '10.0.22631'; BuildNumber = '22631'; CSName = 'DESK-7' }
  }
}

Describe 'machine identity' {
  It 'combines the CIM classes into the identity' {
    Mock Get-CimInstance { $script:Dell[$ClassName] }
    $r = Invoke-VelkCommand machine_identity -Answers @{ 'identity.machine' = (Get-Answer 'identity.machine') }
    $r.model | Should -Be 'Dell Inc. OptiPlex 7090'
    $r.chip | Should -Be 'Intel(R) Core(TM) i7-10700 CPU @ 2.90GHz'
    $r.serial | Should -Be 'ABC123'
    $r.osVersion | Should -Be 'Microsoft Windows 11 Pro'
    $r.osBuild | Should -Be '22631'
    $r.hostName | Should -Be 'DESK-7'
  }
}

Describe 'computer inventory' {
  It 'lists the hardware and the installed software of the Uninstall keys' {
    Mock Get-CimInstance { $script:Dell[$ClassName] }
    Mock Get-ComputerInfo { [pscustomobject]@{ CsName = 'DESK-7'; CsManufacturer = 'Dell Inc.'; CsModel = 'OptiPlex 7090'; OsName = 'Microsoft Windows 11 Pro' } }
    Mock Get-ItemProperty -ParameterFilter { $Path -like 'HKLM:\SOFTWARE\Microsoft\*\Uninstall\*' } {
      [pscustomobject]@{ DisplayName = 'Contoso Editor'; DisplayVersion = '2.1'; Publisher = 'Contoso'; InstallDate = '20260101' }
      [pscustomobject]@{ DisplayName = $null; DisplayVersion = '1' }
      [pscustomobject]@{ DisplayName = '7-Zip 23.01 (x64)'; DisplayVersion = '23.01'; Publisher = 'Igor Pavlov'; InstallDate = '' }
    }
    Mock Get-ItemProperty -ParameterFilter { $Path -like 'HKCU:*' -or $Path -like '*WOW6432Node*' } {
      [pscustomobject]@{ DisplayName = 'Contoso Editor'; DisplayVersion = '2.1'; Publisher = 'Contoso' }
    }
    $r = Invoke-VelkCommand diagnostics_inventory -Answers @{
      'inventory.cim_hardware' = (Get-Answer 'inventory.cim_hardware'); 'inventory.computer_info' = (Get-Answer 'inventory.computer_info')
      'inventory.installed_software' = (Get-Answer 'inventory.installed_software') }
    $system = @($r.sections)[0]
    ($system.lines | Where-Object label -eq 'Computer name').value | Should -Be 'DESK-7'
    ($system.lines | Where-Object label -eq 'Part of domain').value | Should -Be 'true'
    $cpu = @($r.sections | Where-Object { $_.lines.label -contains 'CPU name' })[0]
    ($cpu.lines | Where-Object label -eq 'CPU max clock').value | Should -Be '2904 MHz'
    $software = @($r.sections)[-1]
    $software.lines[0].value | Should -BeLike '2 unique DisplayName entries*'
    $software.lines[1].label | Should -Be '7-Zip 23.01 (x64)'
    $software.lines[2].value | Should -Be 'v2.1 · Contoso · HKLM'
  }
}

Describe 'vitals' {
  It 'turns ACPI zone readings in tenths of a kelvin into the coarse thermal level' {
    Mock Get-CimInstance -ParameterFilter { $ClassName -eq 'MSAcpi_ThermalZoneTemperature' } {
      [pscustomobject]@{ InstanceName = 'ACPI\ThermalZone\TZ00_0'; CurrentTemperature = [uint32]3184 }
      [pscustomobject]@{ InstanceName = 'ACPI\ThermalZone\TZ01_0'; CurrentTemperature = [uint32]3232 }
    }
    $r = Invoke-VelkCommand thermal_read -Answers @{ 'vitals.thermal_zones' = (Get-Answer 'vitals.thermal_zones') }
    $r.thermalLevel | Should -Be 20
    $r.detail | Should -Be 'ACPI zone reading(s): 45.2, 50.1 °C (coarse index 20/100 — not a calibrated sensor).'
  }

  It 'says when the ACPI zones are not exposed' {
    Mock Get-CimInstance { throw 'Not supported' }
    $r = Invoke-VelkCommand thermal_read -Answers @{ 'vitals.thermal_zones' = (Get-Answer 'vitals.thermal_zones') }
    $r.thermalLevel | Should -BeNullOrEmpty
    $r.detail | Should -Be 'Unavailable: MSAcpi_ThermalZoneTemperature not exposed (common on Boot Camp / many laptops).'
  }

  It 'reads the default route with the lowest metric and its local address' {
    Mock Get-NetRoute -ParameterFilter { $DestinationPrefix -eq '0.0.0.0/0' } {
      [pscustomobject]@{ InterfaceAlias = 'Wi-Fi'; NextHop = '192.168.1.1'; RouteMetric = 50 }
      [pscustomobject]@{ InterfaceAlias = 'Ethernet'; NextHop = '10.0.0.1'; RouteMetric = 10 }
    }
    Mock Get-NetIPConfiguration -ParameterFilter { $InterfaceAlias -eq 'Ethernet' } {
      [pscustomobject]@{ InterfaceAlias = 'Ethernet'; IPv4Address = @([pscustomobject]@{ IPAddress = '10.0.0.5' }) }
    }
    $r = Invoke-VelkCommand network_status -Answers @{ 'vitals.default_route' = (Get-Answer 'vitals.default_route') }
    $r.online | Should -BeTrue
    $r.interface | Should -Be 'Ethernet'
    $r.detail | Should -Be 'Default IPv4 route via 10.0.0.1 (local 10.0.0.5) — appears online.'
  }

  It 'reads no default route as offline' {
    Mock Get-NetRoute { }
    $r = Invoke-VelkCommand network_status -Answers @{ 'vitals.default_route' = (Get-Answer 'vitals.default_route') }
    $r.online | Should -BeFalse
    $r.detail | Should -Be 'No default IPv4 route — likely offline or interface down.'
  }

  It 'reads a laptop battery and a desktop without one' {
    Mock Get-CimInstance -ParameterFilter { $ClassName -eq 'Win32_Battery' } {
      [pscustomobject]@{ EstimatedChargeRemaining = [uint16]87; BatteryStatus = [uint16]2; Name = 'DELL 0Y1T2'; Chemistry = [uint16]6 }
    }
    $r = Invoke-VelkCommand battery_report -Answers @{ 'vitals.battery' = (Get-Answer 'vitals.battery') }
    $r.present | Should -BeTrue
    $r.percent | Should -Be '87%'
    $r.condition | Should -Be 'Unknown'
    Mock Get-CimInstance -ParameterFilter { $ClassName -eq 'Win32_Battery' } { }
    $r = Invoke-VelkCommand battery_report -Answers @{ 'vitals.battery' = (Get-Answer 'vitals.battery') }
    $r.present | Should -BeFalse
    $r.condition | Should -Be 'No battery reported (desktop / Boot Camp without Win32_Battery).'
  }
}
