# The performance overview's Run-key login items under mocked registry
# answers, read by the performance worker.
BeforeAll {
  . (Join-Path $PSScriptRoot 'VelkScripts.ps1')
  $script:RunKey = 'HKCU:\Software\Microsoft\Windows\CurrentVersion\Run'
  function Get-LoginItems { (Invoke-VelkCommand performance_overview -Answers @{ 'performance.run_keys' = (Invoke-VelkScriptBlock (Get-VelkScriptBlock 'performance.run_keys')) }).loginItems }
}

Describe 'performance overview' {
  It 'lists each value of the user''s Run key as a login item' {
    Mock Test-Path -ParameterFilter { $LiteralPath -eq $script:RunKey } { $true }
    Mock Get-ItemProperty -ParameterFilter { $LiteralPath -eq $script:RunKey } {
      [pscustomobject]@{ OneDrive = '"C:\Users\tech\AppData\Local\Microsoft\OneDrive\OneDrive.exe" /background'; Teams = 'C:\teams.exe'
        PSPath = 'Microsoft.PowerShell.Core\Registry::HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Run'; PSChildName = 'Run'; PSProvider = 'Registry' }
    }
    @(Get-LoginItems | ForEach-Object { "$($_.name) ($($_.source))" }) | Should -Be @('OneDrive (HKCU Run)', 'Teams (HKCU Run)')
  }

  It 'keeps a lone value, which the pipeline may print as one object' {
    Mock Test-Path { $true }
    Mock Get-ItemProperty { [pscustomobject]@{ Spotify = 'C:\spotify.exe'; PSPath = 'x'; PSChildName = 'Run' } }
    @(Get-LoginItems).name | Should -Be @('Spotify')
  }

  It 'lists none when the key is missing' {
    Mock Test-Path { $false }
    @(Get-LoginItems).Count | Should -Be 0
  }
}
