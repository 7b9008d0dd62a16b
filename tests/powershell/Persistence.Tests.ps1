# The autostart inventory: the Run keys, Startup folders, scheduled tasks,
# services, WMI subscriptions and Win32_StartupCommand scripts and the Task
# Manager startup states under mocked Windows answers, judged and ordered by
# the persistence audit.
BeforeAll {
  . (Join-Path $PSScriptRoot 'VelkScripts.ps1')
  New-WindowsStub Get-CimInstance @('ClassName', 'Namespace', 'Filter', 'Property')
  New-WindowsStub Get-ScheduledTask
  $script:Sources = @('persistence.run_keys', 'persistence.startup_folders', 'persistence.scheduled_tasks', 'persistence.services',
    'persistence.wmi', 'persistence.win32_startup', 'persistence.startup_approved')
  $script:RunKey = 'HKCU:\SOFTWARE\Microsoft\Windows\CurrentVersion\Run'
  $script:Approved = 'HKCU:\SOFTWARE\Microsoft\Windows\CurrentVersion\Explorer\StartupApproved\Run'
  # A registry value set as Get-ItemProperty gives it, with the provider's
  # own properties beside the values.
  function New-RegistryValues([hashtable]$Values) {
    $o = [ordered]@{}
    foreach ($k in $Values.Keys) { $o[$k] = $Values[$k] }
    $o.PSPath = 'Microsoft.PowerShell.Core\Registry::HKEY_CURRENT_USER\...'; $o.PSChildName = 'Run'; $o.PSProvider = 'Registry'
    [pscustomobject]$o
  }
}

Describe 'persistence audit' {
  It 'judges a Temp folder entry high risk, a WMI consumer medium, and reads the Task Manager state' {
    Mock Test-Path { $LiteralPath -eq $script:RunKey -or $LiteralPath -eq $script:Approved }
    Mock Get-ItemProperty -ParameterFilter { $LiteralPath -eq $script:RunKey } {
      New-RegistryValues @{ Toolbar = 'C:\Users\u\AppData\Local\Temp\t.exe'; Empty = '' }
    }
    # The first byte 3 is disabled in Task Manager.
    Mock Get-ItemProperty -ParameterFilter { $LiteralPath -eq $script:Approved } {
      New-RegistryValues @{ Toolbar = [byte[]](3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0) }
    }
    Mock Get-ScheduledTask { }
    Mock Get-CimInstance { }
    Mock Get-CimInstance -ParameterFilter { $ClassName -eq 'CommandLineEventConsumer' } {
      [pscustomobject]@{ Name = 'Consumer'; CommandLineTemplate = 'C:\ok.exe' }
    }
    $answers = @{}
    foreach ($s in $script:Sources) { $answers[$s] = Invoke-VelkScriptBlock (Get-VelkScriptBlock $s) }
    $rows = @(Invoke-VelkCommand security_persistence_audit -Answers $answers)
    @($rows | ForEach-Object { "$($_.risk) $($_.label)" }) | Should -Be @('high [HKCU Run] Toolbar', 'medium [WmiEventConsumer] Consumer')
    $rows[0].enabled | Should -BeFalse
    $rows[0].reasons | Should -Contain 'StartupApproved: disabled (Task Manager Startup apps evidence).'
    $rows[1].program | Should -Be 'C:\ok.exe'
  }

  It 'gives one row that says so when no source can be read, inventing none' {
    # Windows writes these as errors that do not stop the command.
    Mock Test-Path { Write-Error 'Access is denied.'; $false }
    Mock Get-ScheduledTask { Write-Error 'Access is denied.' }
    Mock Get-CimInstance { Write-Error 'Access is denied.' }
    $answers = @{}
    foreach ($s in $script:Sources) { $answers[$s] = Invoke-VelkScriptBlock (Get-VelkScriptBlock $s) }
    $rows = @(Invoke-VelkCommand security_persistence_audit -Answers $answers)
    @($rows).Count | Should -Be 1
    $rows[0].sourceKind | Should -Be 'sentinel'
  }
}

Describe 'startup applications' {
  It 'lists the Run key entries with the signature of each program that is on a drive' {
    New-WindowsStub Get-AuthenticodeSignature @('LiteralPath', 'FilePath')
    $tool = 'C:\Program Files\Tool\tool.exe'
    Mock Test-Path { $LiteralPath -eq $script:RunKey -or $LiteralPath -eq $tool }
    Mock Get-ItemProperty -ParameterFilter { $LiteralPath -eq $script:RunKey } {
      New-RegistryValues @{ Tool = "`"$tool`" --tray"; Share = '\\server\share\x.exe' }
    }
    Mock Get-AuthenticodeSignature -ParameterFilter { $LiteralPath -eq $tool } {
      [pscustomobject]@{ Status = 'Valid'; SignerCertificate = [pscustomobject]@{ Subject = 'CN=Vendor, O=Vendor Ltd' } }
    }
    $answer = Invoke-VelkScriptBlock (Get-VelkScriptBlock 'persistence.startup_applications')
    Should -Invoke Get-AuthenticodeSignature -Times 1 -Exactly
    $rows = @(Invoke-VelkCommand security_startup_applications -Answers @{ 'persistence.startup_applications' = $answer })
    $byName = @{}
    foreach ($r in $rows) { $byName[$r.name] = $r }
    $byName.Keys | Sort-Object | Should -Be @('Share', 'Tool')
    $byName['Share'].reasons | Should -Contain 'Authenticode was not checked for this entry.'
    # The worker takes a signature only for a program it finds on this
    # machine's drive; here the script's answer is checked instead.
    $printed = $answer | ConvertFrom-Json
    $printed.Signatures.$tool.Status | Should -Be 'Valid'
    $printed.Signatures.$tool.Publisher | Should -Be 'CN=Vendor, O=Vendor Ltd'
    @($printed.Signatures.PSObject.Properties).Count | Should -Be 1
  }
}

Describe 'startup icons' {
  It 'looks up every path of its JSON list and leaves out the ones without an icon' {
    $paths = @('C:\Program Files\Tool\tool.exe', 'C:\Program Files\Other\other.exe', 'C:\Missing\gone.exe')
    Mock Test-Path { $LiteralPath -ne 'C:\Missing\gone.exe' }
    $block = Get-VelkScriptBlock 'persistence.icons' -Arguments @{ PathsJson = (ConvertTo-Json -Compress -InputObject $paths) }
    $printed = Invoke-VelkScriptBlock $block | ConvertFrom-Json
    $printed.ok | Should -BeTrue
    # No icon can be drawn from a file that is not there; each path was tried.
    foreach ($p in $paths) { Should -Invoke Test-Path -ParameterFilter { $LiteralPath -eq $p } -Times 1 -Exactly }
    @($printed.Icons.PSObject.Properties).Count | Should -Be 0
  }
}
