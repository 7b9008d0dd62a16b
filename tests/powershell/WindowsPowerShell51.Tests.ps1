# The walk for what Windows PowerShell 5.1 cannot run: each 7-only form is
# named, and the 5.1 forms that do the same are not.
BeforeAll {
  Import-Module (Join-Path $PSScriptRoot 'WindowsPowerShell51.psm1') -Force
}

Describe 'the Windows PowerShell 5.1 walk' {
  It 'refuses <Text>' -ForEach @(
    @{ Text = '$a = $b ? 1 : 2'; Says = 'ternary' }
    @{ Text = '$a = $b ?? 3'; Says = '??' }
    @{ Text = '$a ??= 3'; Says = '??=' }
    @{ Text = 'Get-Item x && Get-Item y'; Says = 'pipeline chain' }
    @{ Text = 'Get-Item x || exit 1'; Says = 'pipeline chain' }
    @{ Text = '$a = ${b}?.c'; Says = 'null-conditional ?.' }
    @{ Text = '${b}?.M()'; Says = 'null-conditional ?.' }
    @{ Text = '${b}?[0]'; Says = 'null-conditional ?[]' }
    @{ Text = '1..3 | ForEach-Object -Parallel { $_ }'; Says = '-Parallel' }
    @{ Text = 'function f { process { 1 } clean { 2 } }'; Says = 'clean {}' }
    @{ Text = 'Test-Connection -ComputerName x -Count 2 -TimeoutSeconds 3'; Says = '-TimeoutSeconds' }
    @{ Text = 'Test-Connection -TargetName x'; Says = '-TargetName' }
    @{ Text = '$r = Test-Connection x; $r.Latency'; Says = 'Latency' }
    @{ Text = 'Test-Connection x | Measure-Object -Property Latency -Average'; Says = 'Latency' }
    @{ Text = 'ConvertFrom-Json -InputObject $j -AsHashtable'; Says = '-AsHashtable' }
    @{ Text = '$j | ConvertFrom-Json -Depth 3'; Says = '-Depth' }
    @{ Text = '$paths = @(ConvertFrom-Json -InputObject $j)'; Says = 'one element' }
    @{ Text = 'Get-Error'; Says = 'Get-Error' }
    @{ Text = '1, 2 | Join-String -Separator ","'; Says = 'Join-String' }
    @{ Text = 'foreach ($u in $users) { $home = $u.Name }'; Says = 'read-only automatic variable' }
    @{ Text = '[string]$PID = 1'; Says = 'read-only automatic variable' }
    @{ Text = 'try { $x = 1'; Says = 'parse error' }
  ) {
    $found = @(Find-ScriptProblem -Text $Text)
    $found.Count | Should -BeGreaterThan 0
    ($found -join "`n").Contains($Says) | Should -BeTrue -Because ($found -join "`n")
  }

  It 'lets through <Text>' -ForEach @(
    @{ Text = '$a = if ($b) { 1 } else { 2 }' }
    @{ Text = '$a = $b; if ($null -eq $a) { $a = 3 }' }
    @{ Text = 'Get-Item x; if ($?) { Get-Item y }' }
    @{ Text = 'Test-Connection -ComputerName x -Count 2 -ErrorAction Stop | Measure-Object -Property ResponseTime -Average' }
    @{ Text = '$paths = @(ConvertFrom-Json -InputObject $j | ForEach-Object { $_ })' }
    @{ Text = '$o = $j | ConvertFrom-Json; $o.Depth' }
    @{ Text = '$s = (1, 2) -join ","' }
    @{ Text = '$null = Get-Item x; $profilePath = $HOME' }
    @{ Text = '$ping = New-Object System.Net.NetworkInformation.Ping; $ping.Send($t, 3000).RoundtripTime' }
  ) {
    @(Find-ScriptProblem -Text $Text) | Should -BeNullOrEmpty
  }
}
