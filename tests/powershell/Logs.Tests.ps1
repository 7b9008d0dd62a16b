# The event-log search and the Application Error summary under mocked
# Windows event logs, read by the logs and diagnostics workers.
BeforeAll {
  . (Join-Path $PSScriptRoot 'VelkScripts.ps1')
  New-WindowsStub Get-WinEvent @('FilterHashtable', 'MaxEvents')
  function New-Event($Id, $Level, $Provider, $Message, $When, $App) {
    [pscustomobject]@{ Id = $Id; Level = $Level; ProviderName = $Provider; Message = $Message; TimeCreated = $When
      Properties = @(if ($App) { [pscustomobject]@{ Value = $App } }) }
  }
  $script:When = [datetime]::new(2026, 12, 18, 9, 15, 0, [DateTimeKind]::Utc)
  $script:Events = @(
    New-Event 7 2 'disk' 'The device, \Device\Harddisk1\DR1, has a bad block.' $script:When
    New-Event 1000 2 'Application Error' ('Faulting application name: app.exe' + ('x' * 500)) $script:When.AddMinutes(-5) 'app.exe'
    New-Event 7036 4 'Service Control Manager' 'The Windows Update service entered the running state.' $script:When.AddMinutes(-9))
  function Search-Logs($Query, $Hours) {
    $answer = Invoke-VelkScriptBlock (Get-VelkScriptBlock 'event_logs.search' -Arguments @{ Query = $Query; Hours = $Hours })
    Invoke-VelkCommand logs_search -Arguments (ConvertTo-Json -Compress @{ query = $Query; hours = [int]$Hours }) -Answers @{ 'event_logs.search' = $answer }
  }
}

Describe 'event-log search' {
  BeforeEach {
    Mock Get-WinEvent -ParameterFilter { ($FilterHashtable.LogName -join ',') -eq 'Application,System' -and $MaxEvents -eq 200 } { $script:Events }
  }

  It 'keeps errors and warnings when no query is given, the message cut at 400 characters' {
    $r = Search-Logs '' '6'
    @($r.entries).Count | Should -Be 2
    $r.entries[0].process | Should -Be 'disk'
    $r.entries[0].message | Should -Be 'EventID 7: The device, \Device\Harddisk1\DR1, has a bad block.'
    $r.entries[1].message.Length | Should -Be ('EventID 1000: '.Length + 401)
    $r.entries[1].message | Should -BeLike '*…'
  }

  It 'matches a query against the provider, the event id and the message' {
    (Search-Logs 'disk' '6').entries.process | Should -Be @('disk')
    (Search-Logs '7036' '6').entries.process | Should -Be @('Service Control Manager')
    (Search-Logs 'Windows Update' '6').entries.process | Should -Be @('Service Control Manager')
  }

  It 'reads no matching events as an empty search, not a failure' {
    Mock Get-WinEvent -ParameterFilter { $true } {
      $e = [System.Management.Automation.ErrorRecord]::new([Exception]::new('No events were found that match the specified selection criteria.'),
        'NoMatchingEventsFound,Microsoft.PowerShell.Commands.GetWinEventCommand', 'ObjectNotFound', $null)
      $PSCmdlet.ThrowTerminatingError($e)
    }
    $r = Search-Logs '' '6'
    @($r.entries).Count | Should -Be 0
    $r.note | Should -Not -BeLike 'Unavailable*'
  }
}

Describe 'crash summary' {
  It 'counts the Application Error events by application' {
    Mock Get-WinEvent -ParameterFilter { $FilterHashtable.Id -eq 1000 } {
      foreach ($i in 1..3) { New-Event 1000 2 'Application Error' 'Faulting application name: app.exe' $script:When.AddHours(-$i) 'app.exe' }
      New-Event 1000 2 'Application Error' 'Faulting application name: tool.exe' $script:When.AddDays(-2) 'tool.exe'
      New-Event 1000 2 'Application Error' 'no properties' $script:When.AddDays(-3) $null
    }
    $answer = Invoke-VelkScriptBlock (Get-VelkScriptBlock 'crash_summary.events')
    $r = Invoke-VelkCommand diagnostics_crash_summary -Answers @{ 'crash_summary.events' = $answer }
    $r.totalCrashes | Should -Be 5
    $r.appCrashes | Should -Be 5
    $r.topOffenders[0].name | Should -Be 'app.exe'
    $r.topOffenders[0].count | Should -Be 3
    @($r.topOffenders.name) | Should -Contain 'Unknown'
    $r.plainEnglish | Should -BeLike '5 Application Error event(s) in the last 30 days. Most frequent: app.exe.*'
  }
}
