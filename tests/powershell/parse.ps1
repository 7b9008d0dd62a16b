# Every catalogued script, as PowerShell receives it, read by PowerShell's own
# parser and walked for what Windows PowerShell 5.1 (the powershell.exe the
# product starts) cannot run.
#   pwsh -File parse.ps1 CATALOGUE.json
# Prints "ok NAME" or "FAIL NAME: why" per script and "N passed, N failed";
# exit status 1 when any failed.
param([Parameter(Mandatory)][string]$Catalogue)
$ErrorActionPreference = 'Stop'
Set-StrictMode -Version Latest
Import-Module (Join-Path $PSScriptRoot 'WindowsPowerShell51.psm1') -Force

$scripts = Get-Content -LiteralPath $Catalogue -Raw | ConvertFrom-Json
$passed = 0
$failed = 0
foreach ($s in $scripts) {
  $problems = @()
  if ($s.form -eq 'runner') {
    # The -EncodedCommand argument holds exactly the full script.
    $decoded = [Text.Encoding]::Unicode.GetString([Convert]::FromBase64String($s.encoded))
    if ($decoded -cne $s.sent) { $problems += 'the -EncodedCommand text is not the full script' }
  }
  $problems += @(Find-ScriptProblem -Text $s.sent)
  if ($problems.Count -eq 0) {
    $passed++
    "ok   $($s.name)"
  } else {
    $failed++
    foreach ($p in $problems) { "FAIL $($s.name) ($($s.source | Split-Path -Leaf)): $p" }
  }
}
"$passed passed, $failed failed"
if ($failed -gt 0) { exit 1 }
