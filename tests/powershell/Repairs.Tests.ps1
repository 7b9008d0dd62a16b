# The volume scan of the disk page and the Recycle Bin command line of the
# irreversible clean-up under mocked Windows answers.
BeforeAll {
  . (Join-Path $PSScriptRoot 'VelkScripts.ps1')
  New-WindowsStub Repair-Volume @('DriveLetter', 'switch:Scan', 'switch:SpotFix')
  New-WindowsStub Clear-RecycleBin @('switch:Force')
}

Describe 'volume scan' {
  It 'runs Repair-Volume -Scan on the letter of the mount point and reports what it printed' {
    Mock Repair-Volume -ParameterFilter { $DriveLetter -eq 'C' -and $Scan } { 'NoErrorsFound' }
    $answer = Invoke-VelkScriptBlock (Get-VelkScriptBlock 'disk.volume_scan' -Arguments @{ Letter = 'C' })
    $r = Invoke-VelkCommand disk_verify_volume -Arguments '{"mountPoint":"C:\\"}' -Answers @{ 'disk.volume_scan' = $answer } -Programs @(
      @{ program = 'C:\Windows\System32\chkdsk.exe'; stdout = 'Windows has scanned the file system and found no problems.' })
    $r.ok | Should -BeTrue
    $r.summary | Should -Be 'Volume scan finished for C:.'
    $r.detail | Should -BeLike 'NoErrorsFound*chkdsk C: (read-only, no /f):*found no problems.*'
  }

  It 'reports a scan that failed' {
    Mock Repair-Volume { throw 'Access to a CIM resource was not available to the client.' }
    $answer = Invoke-VelkScriptBlock (Get-VelkScriptBlock 'disk.volume_scan' -Arguments @{ Letter = 'C' })
    $r = Invoke-VelkCommand disk_verify_volume -Arguments '{"mountPoint":"C:\\"}' -Answers @{ 'disk.volume_scan' = $answer } -Programs @(
      @{ program = 'C:\Windows\System32\chkdsk.exe'; stdout = ''; code = 3 })
    $r.ok | Should -BeFalse
    $r.summary | Should -Be 'Volume scan reported issues or failed for C:.'
    $r.detail | Should -BeLike '*Access to a CIM resource was not available*'
  }
}

Describe 'volume repair' {
  BeforeAll {
    $script:Chkdsk = @(@{ program = 'C:\Windows\System32\chkdsk.exe'; stdout = 'Windows has scanned the file system and found no problems.' })
    function Invoke-Repair {
      $answer = Invoke-VelkScriptBlock (Get-VelkScriptBlock 'disk.volume_spot_fix' -Arguments @{ Letter = 'C' })
      Invoke-VelkCommand disk_repair_volume -Arguments '{"mountPoint":"C:\\"}' -Answers @{ 'disk.volume_spot_fix' = $answer } -Programs $script:Chkdsk
    }
  }

  It 'runs Repair-Volume -SpotFix and then the two chkdsk passes' {
    Mock Repair-Volume -ParameterFilter { $DriveLetter -eq 'C' -and $SpotFix } { 'NoErrorsFound' }
    $r = Invoke-Repair
    $r.ok | Should -BeTrue
    $r.detail | Should -BeLike "Repair-Volume -SpotFix:*NoErrorsFound*"
  }

  It 'reports a SpotFix that Windows refused as failed, not finished' {
    # The storage cmdlets report a refusal as an error that does not stop them.
    Mock Repair-Volume { Write-Error 'Access denied' }
    $r = Invoke-Repair
    $r.ok | Should -BeFalse
    $r.summary | Should -BeLike 'Volume repair sequence reported failure for C:*'
    $r.detail | Should -BeLike 'Repair-Volume -SpotFix FAILED: Access denied*'
  }
}

Describe 'Recycle Bin' {
  It 'empties every drive''s Recycle Bin and prints OK' {
    Mock Clear-RecycleBin -ParameterFilter { $Force } { }
    Invoke-VelkScriptBlock (Get-VelkScriptBlock 'cleanup.empty_recycle_bin') | Should -Be 'OK'
    Should -Invoke Clear-RecycleBin -Times 1 -Exactly
  }
}
