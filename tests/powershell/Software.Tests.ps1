# The software inventory (Uninstall keys and Store packages) and the
# uninstall lookup and launch under mocked Windows answers, read by the
# software workers.
BeforeAll {
  . (Join-Path $PSScriptRoot 'VelkScripts.ps1')
  New-WindowsStub Get-AppxPackage
  New-WindowsStub Remove-AppxPackage @('Package')
  New-WindowsStub Get-ScheduledTask
  New-WindowsStub Get-CimInstance @('ClassName', 'Namespace', 'Filter', 'Property')
  function Get-Answer($Name) { Invoke-VelkScriptBlock (Get-VelkScriptBlock $Name) }
  $script:Uninstall = 'HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall'
  function New-UninstallEntry($Key, $Name, $Publisher, [switch]$SystemComponent) {
    [pscustomobject]@{ PSPath = "Microsoft.PowerShell.Core\Registry::$script:Uninstall\$Key"; DisplayName = $Name; DisplayVersion = '1.0'
      Publisher = $Publisher; InstallLocation = ''; EstimatedSize = 2048; SystemComponent = $(if ($SystemComponent) { 1 } else { $null }) }
  }
  $script:Powershell = 'C:\Windows\System32\WindowsPowerShell\v1.0\powershell.exe'
}

Describe 'software inventory' {
  It 'lists the Uninstall keys and the Store packages, sorted, without system components or duplicates' {
    Mock Get-ItemProperty { }
    Mock Get-ItemProperty -ParameterFilter { $Path -eq 'HKLM:\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\*' } {
      New-UninstallEntry 'Zeta' 'zeta tool' 'Zeta Inc'
      New-UninstallEntry '{VC}' 'Microsoft Visual C++ 2022 Redistributable' 'Microsoft Corporation'
      New-UninstallEntry 'Zeta' 'Zeta Tool' 'Zeta Inc'
      New-UninstallEntry 'KB123' 'Hidden update' 'Microsoft Corporation' -SystemComponent
      New-UninstallEntry 'Nameless' '' 'Nobody'
    }
    Mock Get-AppxPackage {
      [pscustomobject]@{ Name = 'Microsoft.WindowsCalculator'; PackageFullName = 'Microsoft.WindowsCalculator_11_x64__8wekyb3d8bbwe'; Version = '11.2401.0.0'
        InstallLocation = 'C:\Program Files\WindowsApps\Microsoft.WindowsCalculator_11_x64__8wekyb3d8bbwe'
        Publisher = 'CN=Microsoft Corporation, O=Microsoft Corporation, L=Redmond, S=Washington, C=US'; IsFramework = $false; IsResourcePackage = $false }
      [pscustomobject]@{ Name = 'Microsoft.VCLibs.140.00'; PackageFullName = 'Microsoft.VCLibs.140.00_14_x64__8wekyb3d8bbwe'; IsFramework = $true; IsResourcePackage = $false }
    }
    $r = Invoke-VelkCommand software_overview -Answers @{ 'software.registry_inventory' = (Get-Answer 'software.registry_inventory')
      'software.appx_inventory' = (Get-Answer 'software.appx_inventory') }
    $key = 'reg:HKLM:\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\'
    @($r.apps | ForEach-Object { "$($_.name) | $($_.path)" }) | Should -Be @(
      "Microsoft Visual C++ 2022 Redistributable | $key{VC}"
      'Microsoft.WindowsCalculator (Store) | appx:Microsoft.WindowsCalculator_11_x64__8wekyb3d8bbwe'
      "zeta tool | $($key)Zeta")
    $r.apps[0].sizeMb | Should -Be 2
    $r.PSObject.Properties.Name | Should -Not -Contain 'discoveryError'
  }
}

Describe 'uninstall' {
  It 'reads the uninstall strings of the key and runs the uninstaller the launch script starts' {
    $key = 'HKLM:\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\Foo'
    Mock Get-ItemProperty -ParameterFilter { $LiteralPath -eq $key } {
      [pscustomobject]@{ QuietUninstallString = ' '; UninstallString = 'MsiExec.exe /X{GUID}'; DisplayName = 'Foo Reader' }
    }
    $lookup = Invoke-VelkScriptBlock (Get-VelkScriptBlock 'uninstaller.lookup' -Arguments @{ Key = $key })
    # The launch script, as the product writes it for a quoted uninstaller.
    Mock Start-Process -ParameterFilter { $FilePath -eq 'C:\Program Files\Example\uninst.exe' -and $ArgumentList -eq '/S' -and $Wait -and $PassThru } {
      [pscustomobject]@{ ExitCode = 0 }
    }
    $launch = Invoke-VelkScriptBlock (Get-VelkScriptBlock 'uninstaller.vendor_launch')
    $launch | Should -Be 'exit=0'
    $r = Invoke-VelkCommand software_uninstall_app -Arguments (ConvertTo-Json -Compress @{ path = "reg:$key" }) -Answers @{ 'uninstaller.lookup' = $lookup } -Programs @(
      @{ program = $script:Powershell; stdout = $launch })
    $r.ok | Should -BeTrue
    $r.summary | Should -Be 'Vendor uninstall finished for Foo Reader (QuietUninstall preferred).'
    $r.detail | Should -Be "key=$key`nstring=MsiExec.exe /X{GUID}`nexit=0"
  }

  It 'says the key is unreadable when it is gone' {
    $key = 'HKLM:\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\Gone'
    Mock Get-ItemProperty { throw "Cannot find path '$LiteralPath' because it does not exist." }
    $lookup = Invoke-VelkScriptBlock (Get-VelkScriptBlock 'uninstaller.lookup' -Arguments @{ Key = $key })
    $r = Invoke-VelkCommand software_uninstall_app -Arguments (ConvertTo-Json -Compress @{ path = "reg:$key" }) -Answers @{ 'uninstaller.lookup' = $lookup }
    $r.ok | Should -BeFalse
    $r.summary | Should -Be 'Registry uninstall key unreadable.'
  }

  It 'removes a Store package by its checked name' {
    Mock Remove-AppxPackage -ParameterFilter { $Package -eq 'Example.App_1.0.0.0_x64__8wekyb3d8bbwe' } { }
    Invoke-VelkScriptBlock (Get-VelkScriptBlock 'uninstaller.remove_appx') | Should -Be 'OK'
    Should -Invoke Remove-AppxPackage -Times 1 -Exactly
  }
}

Describe 'uninstall plan' {
  It 'names the application from its key and lists its scheduled tasks and services as advisory rows' {
    $key = 'HKLM:\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\Foo'
    Mock Get-ItemProperty -ParameterFilter { $LiteralPath -eq $key } {
      [pscustomobject]@{ DisplayName = 'Foo Reader'; Publisher = 'Foo Corp'; InstallLocation = 'C:\Program Files\Foo Reader' }
    }
    Mock Get-ScheduledTask {
      [pscustomobject]@{ TaskPath = '\Foo\'; TaskName = 'Update' }
      [pscustomobject]@{ TaskPath = '\Microsoft\Windows\Defrag\'; TaskName = 'ScheduledDefrag' }
    }
    Mock Get-CimInstance -ParameterFilter { $ClassName -eq 'Win32_Service' } {
      [pscustomobject]@{ Name = 'FooSvc'; DisplayName = 'Foo Service'; PathName = '"C:\Program Files (x86)\Foo Updater\svc.exe" -run' }
      [pscustomobject]@{ Name = 'Spooler'; DisplayName = 'Print Spooler'; PathName = 'C:\Windows\System32\spoolsv.exe' }
    }
    $answers = @{ 'uninstaller.registry_meta' = (Invoke-VelkScriptBlock (Get-VelkScriptBlock 'uninstaller.registry_meta' -Arguments @{ Key = $key }))
      'uninstaller.task_query' = (Invoke-VelkScriptBlock (Get-VelkScriptBlock 'uninstaller.task_query' -Arguments @{ Needle = 'foo' }))
      'uninstaller.service_query' = (Invoke-VelkScriptBlock (Get-VelkScriptBlock 'uninstaller.service_query' -Arguments @{ Needle = 'foo' })) }
    $r = Invoke-VelkCommand uninstaller_plan -Arguments (ConvertTo-Json -Compress @{ appPath = "reg:$key" }) -Answers $answers
    $r.appName | Should -Be 'Foo Reader'
    $r.bundleId | Should -Be 'Foo Corp'
    $paths = @($r.leftovers.path)
    $paths | Should -Contain 'task:\Foo\Update'
    $paths | Should -Contain 'service:FooSvc'
    $paths | Should -Not -Contain 'service:Spooler'
    $paths | Should -Not -Contain 'task:\Microsoft\Windows\Defrag\ScheduledDefrag'
  }
}

Describe 'uninstall plan of a Store package' {
  It 'names the package from Get-AppxPackage' {
    $full = 'Contoso.Notes_2.1.0.0_x64__abcdefghijk12'
    Mock Get-AppxPackage {
      [pscustomobject]@{ Name = 'Other.App'; PackageFullName = 'Other.App_1_x64__zzz'; Publisher = 'CN=Other'; InstallLocation = 'C:\Program Files\WindowsApps\Other' }
      [pscustomobject]@{ Name = 'Contoso.Notes'; PackageFullName = $full; Publisher = 'CN=Contoso'; InstallLocation = "C:\Program Files\WindowsApps\$full" }
    }
    Mock Get-ScheduledTask { }
    Mock Get-CimInstance { }
    $answers = @{ 'uninstaller.appx_meta' = (Invoke-VelkScriptBlock (Get-VelkScriptBlock 'uninstaller.appx_meta' -Arguments @{ Full = $full }))
      'uninstaller.task_query' = (Invoke-VelkScriptBlock (Get-VelkScriptBlock 'uninstaller.task_query' -Arguments @{ Needle = 'contoso' }))
      'uninstaller.service_query' = (Invoke-VelkScriptBlock (Get-VelkScriptBlock 'uninstaller.service_query' -Arguments @{ Needle = 'contoso' })) }
    $r = Invoke-VelkCommand uninstaller_plan -Arguments (ConvertTo-Json -Compress @{ appPath = "appx:$full" }) -Answers $answers
    $r.appName | Should -Be 'Contoso.Notes'
    $r.bundleId | Should -Be $full
  }
}
