# The privacy review's consent, advertising, activity and telemetry readings
# and the telemetry write under mocked registry answers, read by the privacy
# workers.
BeforeAll {
  . (Join-Path $PSScriptRoot 'VelkScripts.ps1')
  New-WindowsStub Get-Service @('Name')
  # Set-ItemProperty with the registry's -Type, which a mock of the cmdlet
  # loses (it is a dynamic parameter); removed again after these tests.
  New-WindowsStub Set-ItemProperty @('LiteralPath', 'Name', 'Value', 'Type', 'switch:Force')
  $script:Consent = 'HKCU:\Software\Microsoft\Windows\CurrentVersion\CapabilityAccessManager\ConsentStore'
}
AfterAll { Remove-Item -LiteralPath 'Function:\Set-ItemProperty' }

Describe 'privacy review' {
  BeforeEach {
    # The registry's keys (path -> values): the mocks below answer Test-Path,
    # Get-ChildItem and Get-ItemProperty -Name from it as the provider does.
    $script:Registry = @{
      "$script:Consent\webcam" = @{}
      "$script:Consent\webcam\Microsoft.WindowsCamera_8wekyb3d8bbwe" = @{ Value = 'Allow' }
      "$script:Consent\webcam\NonPackaged" = @{}
      "$script:Consent\webcam\NonPackaged\C:#Program Files#Zoom#bin#Zoom.exe" = @{ Value = 'Deny' }
      "$script:Consent\microphone" = @{}
      "$script:Consent\microphone\MSTeams_8wekyb3d8bbwe" = @{ Value = 'Allow' }
      'HKCU:\Software\Microsoft\Windows\CurrentVersion\AdvertisingInfo' = @{ Enabled = 1 }
      'HKLM:\SOFTWARE\Policies\Microsoft\Windows\System' = @{ EnableActivityFeed = 0 }
      'HKLM:\SOFTWARE\Policies\Microsoft\Windows\DataCollection' = @{ AllowTelemetry = 1 }
    }
    # -LiteralPath is a list of paths; the scripts give one.
    Mock Test-Path { $script:Registry.ContainsKey([string]$LiteralPath) }
    Mock Get-ChildItem {
      $parent = [string]$LiteralPath
      foreach ($k in $script:Registry.Keys) {
        if ($k.StartsWith($parent + '\') -and -not $k.Substring($parent.Length + 1).Contains('\')) {
          [pscustomobject]@{ PSPath = $k; PSChildName = $k.Substring($parent.Length + 1) }
        }
      }
    }
    Mock Get-ItemProperty {
      $values = $script:Registry[[string]$LiteralPath]
      if ($null -eq $values) { Write-Error "Cannot find path '$LiteralPath' because it does not exist."; return }
      if ($Name -and -not $values.ContainsKey([string]$Name)) { Write-Error "Property $Name does not exist at path $LiteralPath."; return }
      [pscustomobject]$values
    }
    Mock Get-Service -ParameterFilter { $Name -eq 'DiagTrack' } { [pscustomobject]@{ Name = 'DiagTrack'; Status = 'Running' } }
  }

  It 'lists the camera and microphone grants and reads advertising, activity and telemetry' {
    $answers = @{}
    foreach ($n in 'privacy.consent', 'privacy.advertising_id', 'privacy.activity_history', 'privacy.telemetry') {
      $answers[$n] = Invoke-VelkScriptBlock (Get-VelkScriptBlock $n)
    }
    $r = Invoke-VelkCommand privacy_scan -Answers $answers
    $grants = @($r.tcc | Where-Object { $_.service -like 'App permission*' } | ForEach-Object { "$($_.service): $($_.detail)" })
    $grants | Should -Contain 'App permission · Camera: Microsoft.WindowsCamera_8wekyb3d8bbwe → Allow'
    $grants | Should -Contain 'App permission · Camera: C:\Program Files\Zoom\bin\Zoom.exe → Deny'
    $grants | Should -Contain 'App permission · Microphone: MSTeams_8wekyb3d8bbwe → Allow'
    $grants.Count | Should -Be 3
    ($r.tcc | Where-Object { $_.detail -like 'Advertising ID*' }).detail | Should -Be 'Advertising ID enabled (Apps can use advertising ID).'
    ($r.tcc | Where-Object { $_.service -eq 'Activity history (policy)' }).detail | Should -Be 'EnableActivityFeed=Some(0); PublishUserActivities=None; UploadUserActivities=None'
    $r.telemetryLevel | Should -Be 1
    $r.telemetryDetail | Should -Be 'AllowTelemetry = 1 (Basic (1)) from HKLM:\SOFTWARE\Policies\Microsoft\Windows\DataCollection. DiagTrack service: Running.'
  }
}

Describe 'telemetry level' {
  It 'writes AllowTelemetry and reads it back' {
    $key = 'HKLM:\SOFTWARE\Microsoft\Windows\CurrentVersion\Policies\DataCollection'
    $script:Written = $null
    Mock Test-Path -ParameterFilter { $LiteralPath -eq $key } { $true }
    Mock Set-ItemProperty -ParameterFilter { $LiteralPath -eq $key -and $Name -eq 'AllowTelemetry' -and $Type -eq 'DWord' } { $script:Written = $Value }
    Mock Get-ItemProperty -ParameterFilter { $LiteralPath -eq $key } { [pscustomobject]@{ AllowTelemetry = $script:Written } }
    $answer = Invoke-VelkScriptBlock (Get-VelkScriptBlock 'privacy.telemetry_write' -Arguments @{ Level = '1' })
    $script:Written | Should -Be 1
    $r = Invoke-VelkCommand privacy_set_telemetry -Arguments '{"level":1}' -Answers @{ 'privacy.telemetry_write' = $answer }
    $r.summary | Should -Be 'AllowTelemetry set to 1 (Basic (1)).'
    $r.ok | Should -BeTrue
  }
}
