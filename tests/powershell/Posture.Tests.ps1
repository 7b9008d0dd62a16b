# The nine posture checks' scripts under mocked Windows answers, read by the
# security_posture command.
BeforeAll {
  . (Join-Path $PSScriptRoot 'VelkScripts.ps1')
  New-WindowsStub Get-NetFirewallProfile @('Name')
  New-WindowsStub Get-Tpm
  New-WindowsStub Confirm-SecureBootUEFI
  New-WindowsStub Get-BitLockerVolume @('MountPoint')
  New-WindowsStub Get-CimInstance @('ClassName', 'Namespace', 'Filter', 'Property')
  New-WindowsStub Get-MpComputerStatus
  New-ComObjectStub

  $script:Checks = @('posture.antivirus_products', 'posture.defender_status', 'posture.bitlocker', 'posture.firewall',
    'posture.uac', 'posture.smartscreen', 'posture.tpm', 'posture.secure_boot', 'posture.windows_update')
  # Every check's script as PowerShell runs it, its printed line by name.
  function Get-PostureAnswers {
    $answers = @{}
    foreach ($name in $script:Checks) { $answers[$name] = Invoke-VelkScriptBlock (Get-VelkScriptBlock $name) }
    return $answers
  }
  function Get-Check($Report, $Id) { @($Report.checks | Where-Object { $_.id -eq $Id })[0] }
}

Describe 'security posture' {
  BeforeEach {
    # What is not mocked below is made as usual, or is missing.
    Mock New-Object { & $script:VelkNewObject -TypeName $TypeName -ArgumentList $ArgumentList }
    Mock Get-ItemProperty { throw "Cannot find path '$Path' because it does not exist." }
    # A healthy, current Windows 11 PC.
    Mock Get-CimInstance -ParameterFilter { $ClassName -eq 'AntiVirusProduct' } {
      [pscustomobject]@{ displayName = 'Windows Defender'; productState = 397568; pathToSignedProductExe = 'windowsdefender://' }
    }
    Mock Get-BitLockerVolume {
      [pscustomobject]@{ MountPoint = 'C:'; VolumeStatus = 'FullyEncrypted'; ProtectionStatus = 'On'; EncryptionPercentage = 100; VolumeType = 'OperatingSystem' }
    }
    Mock Get-MpComputerStatus {
      [pscustomobject]@{ AMServiceEnabled = $true; AntivirusEnabled = $true; RealTimeProtectionEnabled = $true; IoavProtectionEnabled = $true
        NISEnabled = $true; AntivirusSignatureLastUpdated = $null; AntivirusSignatureVersion = '1.401.0.0'; AMEngineVersion = '1.1'; AMRunningMode = 'Normal' }
    }
    # Get-NetFirewallProfile's Enabled is an enumeration, printed as a number.
    Mock Get-NetFirewallProfile { foreach ($n in 'Domain', 'Private', 'Public') { [pscustomobject]@{ Name = $n; Enabled = 1 } } }
    Mock Get-ItemProperty -ParameterFilter { $Path -eq 'HKLM:\SOFTWARE\Microsoft\Windows\CurrentVersion\Policies\System' } {
      [pscustomobject]@{ EnableLUA = 1; ConsentPromptBehaviorAdmin = 5; PromptOnSecureDesktop = 1 }
    }
    Mock Get-ItemProperty -ParameterFilter { $Path -eq 'HKLM:\SOFTWARE\Microsoft\Windows\CurrentVersion\Explorer' } {
      [pscustomobject]@{ SmartScreenEnabled = 'RequireAdmin' }
    }
    Mock Get-ItemProperty -ParameterFilter { $Path -eq 'HKLM:\SOFTWARE\Policies\Microsoft\Windows\System' } {
      throw "Cannot find path 'HKLM:\SOFTWARE\Policies\Microsoft\Windows\System' because it does not exist."
    }
    Mock Get-Tpm { [pscustomobject]@{ TpmPresent = $true; TpmReady = $true; TpmEnabled = $true; TpmActivated = $true; ManufacturerIdTxt = 'INTC'; ManufacturerVersion = '600.18' } }
    Mock Confirm-SecureBootUEFI { $true }
    Mock New-Object -ParameterFilter { $ComObject -eq 'Microsoft.Update.Session' } {
      $searcher = [pscustomobject]@{}
      $searcher | Add-Member -MemberType ScriptMethod -Name Search -Value { param($criteria) [pscustomobject]@{ Updates = @() } }
      $session = [pscustomobject]@{ Searcher = $searcher }
      $session | Add-Member -MemberType ScriptMethod -Name CreateUpdateSearcher -Value { $this.Searcher }
      $session
    }
  }

  It 'scores a healthy machine 100, strong' {
    $r = Invoke-VelkCommand security_posture -Answers (Get-PostureAnswers)
    $r.score | Should -Be 100
    $r.verdict | Should -Be 'strong'
    @($r.checks | ForEach-Object { "$($_.id)=$($_.state)" }) | Should -Be @('bitlocker=pass', 'defender=pass', 'firewall=pass',
      'uac=pass', 'smartscreen=pass', 'tpm=pass', 'secure_boot=pass', 'windows_update=pass', 'antivirus=pass')
  }

  It 'gives the mixed example: firewall warn, account control fail, TPM unreadable, 82 adequate' {
    Mock Get-NetFirewallProfile { [pscustomobject]@{ Name = 'Domain'; Enabled = 1 }; [pscustomobject]@{ Name = 'Public'; Enabled = 0 } }
    Mock Get-ItemProperty -ParameterFilter { $Path -eq 'HKLM:\SOFTWARE\Microsoft\Windows\CurrentVersion\Policies\System' } {
      [pscustomobject]@{ EnableLUA = 0 }
    }
    Mock Get-Tpm { throw 'Access denied' }
    $r = Invoke-VelkCommand security_posture -Answers (Get-PostureAnswers)
    (Get-Check $r firewall).state | Should -Be 'warn'
    (Get-Check $r uac).state | Should -Be 'fail'
    (Get-Check $r tpm).detail | Should -Be 'Unavailable: Access denied'
    $r.score | Should -Be 82
    $r.verdict | Should -Be 'adequate'
  }

  It 'reads Defender in passive mode and a volume partly encrypted' {
    Mock Get-MpComputerStatus {
      [pscustomobject]@{ AMServiceEnabled = $true; AntivirusEnabled = $true; RealTimeProtectionEnabled = $true; IoavProtectionEnabled = $true
        NISEnabled = $true; AntivirusSignatureLastUpdated = $null; AntivirusSignatureVersion = '1.401.0.0'; AMEngineVersion = '1.1'; AMRunningMode = 'Passive Mode' }
    }
    Mock Get-CimInstance -ParameterFilter { $ClassName -eq 'AntiVirusProduct' } { }
    Mock Get-BitLockerVolume {
      [pscustomobject]@{ MountPoint = 'C:'; VolumeStatus = 'EncryptionInProgress'; ProtectionStatus = 'On'; EncryptionPercentage = 37.5; VolumeType = 'OperatingSystem' }
    }
    $r = Invoke-VelkCommand security_posture -Answers (Get-PostureAnswers)
    (Get-Check $r defender).state | Should -Be 'warn'
    (Get-Check $r defender).detail | Should -BeLike 'Defender is in passive mode with no third-party AV reported active. mode=Passive Mode, realtime=true*'
    (Get-Check $r bitlocker).detail | Should -BeLike 'C:: protection=On, status=EncryptionInProgress, encrypted=37%*'
  }

  It 'reports a machine where no check can read anything as unavailable, not as made up' {
    Mock Get-CimInstance -ParameterFilter { $true } { throw 'Invalid namespace' }
    Mock Get-BitLockerVolume { throw 'The term Get-BitLockerVolume is not recognized' }
    Mock Get-MpComputerStatus { throw 'The service cannot be started' }
    Mock Get-NetFirewallProfile { throw 'Access denied' }
    Mock Get-ItemProperty -ParameterFilter { $true } { throw 'Requested registry access is not allowed.' }
    Mock Get-Tpm { throw 'Access denied' }
    Mock Confirm-SecureBootUEFI { throw 'Cmdlet not supported on this platform.' }
    Mock New-Object -ParameterFilter { $ComObject -eq 'Microsoft.Update.Session' } { throw 'Class not registered' }
    $r = Invoke-VelkCommand security_posture -Answers (Get-PostureAnswers)
    foreach ($id in 'bitlocker', 'defender', 'firewall', 'uac', 'tpm', 'secure_boot', 'windows_update') {
      (Get-Check $r $id).state | Should -Be 'unknown' -Because $id
    }
  }
}
