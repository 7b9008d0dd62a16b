# Defender and the security centre: the Defender readings, the listening
# ports and the registry policies under mocked Windows answers.
BeforeAll {
  . (Join-Path $PSScriptRoot 'VelkScripts.ps1')
  New-WindowsStub Get-CimInstance @('ClassName', 'Namespace', 'Filter', 'Property')
  New-WindowsStub Get-MpComputerStatus
  New-WindowsStub Get-NetTCPConnection @('State')
  function Get-DefenderAnswers {
    @{ 'posture.antivirus_products' = Invoke-VelkScriptBlock (Get-VelkScriptBlock 'posture.antivirus_products')
       'posture.defender_status' = Invoke-VelkScriptBlock (Get-VelkScriptBlock 'posture.defender_status') }
  }
}

Describe 'Defender in the security centre' {
  BeforeEach {
    Mock Get-CimInstance -ParameterFilter { $ClassName -eq 'AntiVirusProduct' -and $Namespace -eq 'root/SecurityCenter2' } {
      [pscustomobject]@{ displayName = 'Windows Defender'; productState = 397568; pathToSignedProductExe = 'windowsdefender://' }
    }
    Mock Get-MpComputerStatus {
      [pscustomobject]@{ AMServiceEnabled = $true; AntivirusEnabled = $true; RealTimeProtectionEnabled = $true; IoavProtectionEnabled = $true
        NISEnabled = $true; AntivirusSignatureLastUpdated = [datetime]::new(2026, 12, 18, 7, 30, 0, [DateTimeKind]::Utc)
        AntivirusSignatureVersion = '1.421.97.0'; AMEngineVersion = '1.1.24090.11'; AMRunningMode = 'Normal' }
    }
  }

  It 'reads an active Defender with its signature date in UTC' {
    $r = Invoke-VelkCommand security_centre_windows_status -Answers (Get-DefenderAnswers)
    $r.defender.check.state | Should -Be 'pass'
    $r.defender.antivirusSignatureVersion | Should -Be '1.421.97.0'
    $r.defender.antivirusSignatureLastUpdated | Should -Be '2026-12-18T07:30:00Z'
    $r.defender.amRunningMode | Should -Be 'Normal'
    $r.defender.thirdPartyAvActive | Should -BeFalse
  }

  It 'names an active third-party product beside Defender' {
    Mock Get-CimInstance -ParameterFilter { $ClassName -eq 'AntiVirusProduct' } {
      [pscustomobject]@{ displayName = 'Windows Defender'; productState = 393472; pathToSignedProductExe = 'windowsdefender://' }
      [pscustomobject]@{ displayName = 'Contoso AV'; productState = 266240; pathToSignedProductExe = 'C:\Program Files\Contoso\av.exe' }
    }
    $r = Invoke-VelkCommand security_centre_windows_status -Answers (Get-DefenderAnswers)
    $r.defender.thirdPartyAvActive | Should -BeTrue
    $r.defender.thirdPartyProducts | Should -Contain 'Contoso AV'
  }

  It 'says Defender is unavailable when its service cannot be read' {
    Mock Get-MpComputerStatus { throw 'The service cannot be started, either because it is disabled' }
    $r = Invoke-VelkCommand security_centre_windows_status -Answers (Get-DefenderAnswers)
    $r.defender.check.state | Should -Be 'unknown'
    $r.defender.check.detail | Should -BeLike 'Unavailable: *'
  }
}

Describe 'listening ports' {
  It 'lists each listener as address:port pid=N' {
    Mock Get-NetTCPConnection -ParameterFilter { $State -eq 'Listen' } {
      [pscustomobject]@{ LocalAddress = '0.0.0.0'; LocalPort = 135; OwningProcess = 1044 }
      [pscustomobject]@{ LocalAddress = '::'; LocalPort = 445; OwningProcess = 4 }
    }
    $answer = Invoke-VelkScriptBlock (Get-VelkScriptBlock 'security_centre.listening_ports')
    $r = Invoke-VelkCommand security_listening_ports -Answers @{ 'security_centre.listening_ports' = $answer }
    $r | Should -Be @('0.0.0.0:135 pid=1044', ':::445 pid=4')
  }

  It 'keeps a lone listener as one line' {
    Mock Get-NetTCPConnection { [pscustomobject]@{ LocalAddress = '127.0.0.1'; LocalPort = 5357; OwningProcess = 4 } }
    $answer = Invoke-VelkScriptBlock (Get-VelkScriptBlock 'security_centre.listening_ports')
    $r = Invoke-VelkCommand security_listening_ports -Answers @{ 'security_centre.listening_ports' = $answer }
    @($r) | Should -Be @('127.0.0.1:5357 pid=4')
  }

  It 'says why when the listeners cannot be read' {
    Mock Get-NetTCPConnection { throw 'Access is denied.' }
    $answer = Invoke-VelkScriptBlock (Get-VelkScriptBlock 'security_centre.listening_ports')
    $r = Invoke-VelkCommand security_listening_ports -Answers @{ 'security_centre.listening_ports' = $answer }
    @($r) | Should -Be @('Unavailable: Access is denied.')
  }
}

Describe 'configuration profiles' {
  It 'counts the policy keys of each hive that has them' {
    Mock Test-Path { $LiteralPath -eq 'HKLM:\SOFTWARE\Policies' }
    Mock Get-ChildItem -ParameterFilter { $LiteralPath -eq 'HKLM:\SOFTWARE\Policies' } {
      [pscustomobject]@{ PSChildName = 'Microsoft'; PSPath = 'Microsoft.PowerShell.Core\Registry::HKEY_LOCAL_MACHINE\SOFTWARE\Policies\Microsoft' }
    }
    Mock Get-ChildItem -ParameterFilter { $LiteralPath -like '*\Policies\Microsoft' } { 1..7 | ForEach-Object { [pscustomobject]@{ PSChildName = "k$_" } } }
    $answer = Invoke-VelkScriptBlock (Get-VelkScriptBlock 'config_profiles.registry_policy')
    $r = Invoke-VelkCommand security_config_profiles -Answers @{ 'config_profiles.registry_policy' = $answer } -Programs @(
      @{ program = 'C:\Windows\System32\gpresult.exe'; stdout = 'INFO: none' },
      @{ program = 'C:\Windows\System32\dsregcmd.exe'; stdout = "  AzureAdJoined : YES`r`n" })
    $policy = @($r | Where-Object { $_.identifier -eq 'reg:HKLM Policies\Microsoft' })
    $policy.Count | Should -Be 1
    $policy[0].reasons[0] | Should -Be 'Policy key present under HKLM Policies (≈7 child entries).'
  }
}

Describe 'group policy report' {
  It 'names each applied GPO with its scope and link, leaving out the local policy' {
    $xml = @'
<?xml version="1.0" encoding="utf-16"?>
<Rsop xmlns="http://www.microsoft.com/GroupPolicy/Rsop">
  <ComputerResults><GPO><Name>Default Domain Policy</Name><Path><Identifier>{31B2F340}</Identifier></Path><Link><SOMPath>corp.example</SOMPath></Link></GPO>
    <GPO><Name>Local Group Policy</Name></GPO></ComputerResults>
  <UserResults><GPO><Name>Drive Maps</Name></GPO></UserResults>
</Rsop>
'@
    $report = 'C:\Users\tech\AppData\Local\Temp\ostel-gpresult-1\report.xml'
    Mock Test-Path -ParameterFilter { $LiteralPath -eq $report } { $true }
    # Get-Content with the file system's -Raw, which a mock of the cmdlet
    # loses (it is a dynamic parameter).
    New-WindowsStub Get-Content @('LiteralPath', 'switch:Raw')
    try {
      Mock Get-Content -ParameterFilter { $LiteralPath -eq $report -and $Raw } { $xml }
      $printed = Invoke-VelkScriptBlock (Get-VelkScriptBlock 'config_profiles.group_policy') | ConvertFrom-Json
    } finally { Remove-Item -LiteralPath 'Function:\Get-Content' }
    $printed.Error | Should -BeNullOrEmpty
    @($printed.Rows | ForEach-Object { "$($_.Name)|$($_.Scope)|$($_.Link)" }) | Should -Be @('Default Domain Policy|Computer|{31B2F340}', 'Drive Maps|User|')
  }
}
