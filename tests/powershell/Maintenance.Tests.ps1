# The maintenance helper's services and idle note, and Defender's detection
# rows (the threat scan and the protection history), under mocked Windows
# answers, read by their workers.
BeforeAll {
  . (Join-Path $PSScriptRoot 'VelkScripts.ps1')
  New-WindowsStub Get-Service @('Name')
  New-WindowsStub Get-MpThreatDetection
  function Get-Answer($Name) { Invoke-VelkScriptBlock (Get-VelkScriptBlock $Name) }
  function New-Detection($Name, $Resources, $When, $Action) {
    [pscustomobject]@{ ThreatName = $Name; Resources = $Resources; InitialDetectionTime = $When; ActionSuccess = $Action }
  }
}

Describe 'maintenance helper' {
  It 'reads the watched services, marking the absent ones, and the screen saver settings' {
    Mock Get-Service { }
    Mock Get-Service -ParameterFilter { $Name -eq 'Spooler' } { [pscustomobject]@{ Name = 'Spooler'; Status = 'Running'; DisplayName = 'Print Spooler'; StartType = 'Automatic' } }
    Mock Get-ItemProperty -ParameterFilter { $LiteralPath -eq 'HKCU:\Control Panel\Desktop' } { [pscustomobject]@{ ScreenSaveActive = '1'; ScreenSaveTimeOut = '600' } }
    $r = Invoke-VelkCommand helper_status -Answers @{ 'helper.services' = (Get-Answer 'helper.services'); 'helper.idle_note' = (Get-Answer 'helper.idle_note') }
    $spooler = @($r.backgroundServices)[0]
    ($spooler | ConvertTo-Json -Compress) | Should -BeLike '*Spooler*Running*DisplayName=Print Spooler; StartType=Automatic*'
    @($r.backgroundServices).Count | Should -Be 6
    (@($r.backgroundServices)[1] | ConvertTo-Json -Compress) | Should -BeLike '*sshd*Absent*'
    $r.idleQuitNote | Should -BeLike "ScreenSaveActive=1`nScreenSaveTimeOut_sec=600`n*"
  }
}

Describe 'Defender detections' {
  BeforeEach {
    $script:When = [datetime]::new(2026, 12, 18, 8, 0, 0, [DateTimeKind]::Utc)
    Mock Get-MpThreatDetection {
      New-Detection 'Trojan:Win32/Wacatac.B!ml' @('file:_C:\Users\tech\Downloads\setup.exe', 'process:_pid:4242') $script:When $true
      New-Detection 'PUA:Win32/Presenoker' @('file:_C:\Users\tech\AppData\Local\Temp\x.exe') $null $false
    }
  }

  It 'lists the protection history with the detection time' {
    $r = Invoke-VelkCommand threat_xprotect_history -Answers @{ 'threat.protection_history' = (Get-Answer 'threat.protection_history') }
    $r.note | Should -Be '2 protection detection(s).'
    $r.events[0].family | Should -Be 'Trojan:Win32/Wacatac.B!ml'
    $r.events[0].detail | Should -Be 'file:_C:\Users\tech\Downloads\setup.exe; process:_pid:4242'
    $r.events[0].when | Should -BeLike '2026-12-18T08:00:00*'
    $r.events[1].when | Should -Be '—'
  }

  It 'turns the detections into threat hits for the scan' {
    $r = @(Invoke-VelkCommand threat_defender_detections -Answers @{ 'threat.defender_detections' = (Get-Answer 'threat.defender_detections') })
    $r.Count | Should -BeGreaterThan 0
    ($r | ConvertTo-Json -Compress -Depth 4) | Should -BeLike '*Wacatac*'
    ($r | ConvertTo-Json -Compress -Depth 4) | Should -BeLike '*setup.exe*'
  }

  It 'says protection history is unavailable when Defender stands by' {
    Mock Get-MpThreatDetection { throw 'A general error occurred that is not covered by a more specific error code.' }
    $r = Invoke-VelkCommand threat_xprotect_history -Answers @{ 'threat.protection_history' = (Get-Answer 'threat.protection_history') }
    $r.note | Should -BeLike 'Protection history is unavailable.*'
  }
}
