# Sign-in recovery: the BitLocker, local accounts, backup destinations and
# restore points scripts under mocked Windows answers, read by the sign-in
# and recovery workers.
BeforeAll {
  . (Join-Path $PSScriptRoot 'VelkScripts.ps1')
  New-WindowsStub Get-BitLockerVolume @('MountPoint')
  New-WindowsStub Get-LocalGroupMember @('SID')
  New-WindowsStub Get-LocalUser
  New-WindowsStub Get-CimInstance @('ClassName', 'Namespace', 'Filter', 'Property')
  New-WindowsStub Get-Service @('Name')
  New-WindowsStub Get-ComputerRestorePoint
  function Get-Answer($Name) { Invoke-VelkScriptBlock (Get-VelkScriptBlock $Name) }
}

Describe 'sign-in overview' {
  It 'reads BitLocker on the system volume and the enabled local accounts with their profiles' {
    Mock Get-BitLockerVolume {
      [pscustomobject]@{ MountPoint = 'D:'; VolumeType = 'Data'; ProtectionStatus = 'Off'; EncryptionPercentage = 0; VolumeStatus = 'FullyDecrypted' }
      [pscustomobject]@{ MountPoint = 'C:'; VolumeType = 'OperatingSystem'; ProtectionStatus = 'On'; EncryptionPercentage = 100; VolumeStatus = 'FullyEncrypted' }
    }
    Mock Get-LocalGroupMember -ParameterFilter { $SID -eq 'S-1-5-32-544' } { [pscustomobject]@{ Name = 'DESK-7\tech' } }
    Mock Get-LocalUser {
      [pscustomobject]@{ Name = 'tech'; FullName = 'Field Tech'; SID = 'S-1-5-21-1-1001'; Enabled = $true }
      [pscustomobject]@{ Name = 'client'; FullName = ''; SID = 'S-1-5-21-1-1002'; Enabled = $true }
      [pscustomobject]@{ Name = 'Guest'; FullName = ''; SID = 'S-1-5-21-1-501'; Enabled = $true }
      [pscustomobject]@{ Name = 'old'; FullName = ''; SID = 'S-1-5-21-1-1003'; Enabled = $false }
    }
    Mock Get-CimInstance -ParameterFilter { $ClassName -eq 'Win32_UserProfile' } {
      [pscustomobject]@{ SID = 'S-1-5-21-1-1001'; LocalPath = 'C:\Users\tech'; Special = $false }
      [pscustomobject]@{ SID = 'S-1-5-18'; LocalPath = 'C:\Windows\system32\config\systemprofile'; Special = $true }
    }
    $r = Invoke-VelkCommand auth_overview -Answers @{ 'signin_recovery.bitlocker' = (Get-Answer 'signin_recovery.bitlocker')
      'signin_recovery.accounts' = (Get-Answer 'signin_recovery.accounts') }
    $r.filevault.statusKnown | Should -BeTrue
    $r.filevault.enabled | Should -BeTrue
    $r.filevault.detail | Should -Be 'Mount=C:; ProtectionStatus=On; EncryptionPercentage=100; VolumeStatus=FullyEncrypted'
    @($r.accounts | ForEach-Object { "$($_.name)|$($_.realName)|$($_.isAdmin)|$($_.home)" }) | Should -Be @(
      'client|client|False|—', 'tech|Field Tech|True|C:\Users\tech')
  }
}

Describe 'recovery overview' {
  It 'reads the File History service and the restore points' {
    Mock Get-Service -ParameterFilter { $Name -eq 'fhsvc' } { [pscustomobject]@{ Name = 'fhsvc'; Status = 'Running' } }
    Mock Join-Path { $Path.TrimEnd('\') + '\' + $ChildPath }
    Mock Test-Path { $false }
    Mock Get-ComputerRestorePoint {
      $p = [pscustomobject]@{ CreationTime = '20261201103000.000000-000'; SequenceNumber = [uint32]42; Description = 'Windows Update' }
      $p | Add-Member -MemberType ScriptMethod -Name ConvertToDateTime -Value { param($t) [datetime]::new(2026, 12, 1, 10, 30, 0) }
      $p
    }
    $saved = $env:USERPROFILE
    $env:USERPROFILE = 'C:\Users\tech'
    try {
      $r = Invoke-VelkCommand recovery_overview -Answers @{ 'signin_recovery.backup_destinations' = (Get-Answer 'signin_recovery.backup_destinations')
        'signin_recovery.restore_points' = (Get-Answer 'signin_recovery.restore_points') }
    } finally { $env:USERPROFILE = $saved }
    $r.tmDestinations | Should -Be "File History service (fhsvc): Running`nOneDrive folder: not present under USERPROFILE"
    $r.tmEnabled | Should -BeTrue
    @($r.apfsSnapshots).Count | Should -Be 1
    ($r.apfsSnapshots[0] | ConvertTo-Json -Compress) | Should -BeLike '*42*Windows Update*'
  }
}
