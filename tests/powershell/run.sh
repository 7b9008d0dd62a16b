#!/usr/bin/env bash
# The PowerShell tests of the product's scripts, with the test tools of
# scripts/powershell-tools.sh (PowerShell 7 and Pester, from NuGet):
#   run.sh parse  VELK_POWERSHELL_SCRIPTS   every script parsed, and walked for 5.1
#   run.sh pester VELK_POWERSHELL_SCRIPTS   every area's *.Tests.ps1 under Pester
# Exit status 77 (CTest's skip) with one line when the tools are not installed.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
mode=${1:?usage: run.sh parse|pester VELK_POWERSHELL_SCRIPTS}
catalogue_tool=${2:?usage: run.sh parse|pester VELK_POWERSHELL_SCRIPTS}
if ! pwsh=$(bash "$root/scripts/powershell-tools.sh" pwsh) || ! pester=$(bash "$root/scripts/powershell-tools.sh" pester); then
  echo "powershell tests: skipped, the PowerShell test tools are not installed (scripts/setup.sh installs them where dotnet is present)"
  exit 77
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/velk-powershell-tests.XXXXXX")
trap 'rm -rf "$work"' EXIT
"$catalogue_tool" list >"$work/catalogue.json" || exit 1
export DOTNET_CLI_TELEMETRY_OPTOUT=1 POWERSHELL_TELEMETRY_OPTOUT=1 POWERSHELL_UPDATECHECK=Off
case "$mode" in
  parse) "$pwsh" -NoProfile -NonInteractive -File "$here/parse.ps1" "$work/catalogue.json" ;;
  pester)
    export VELK_PS_CATALOGUE="$work/catalogue.json" VELK_PS_TOOL="$catalogue_tool" VELK_PS_WORK="$work"
    # One area's files with VELK_PS_TESTS (a glob under tests/powershell).
    export VELK_PS_TESTS="${VELK_PS_TESTS:-*.Tests.ps1}"
    "$pwsh" -NoProfile -NonInteractive -Command "
      \$ErrorActionPreference = 'Stop'
      Import-Module '$pester'
      \$c = New-PesterConfiguration
      \$c.Run.Path = @(Get-ChildItem -Path '$here' -Filter \$env:VELK_PS_TESTS | ForEach-Object FullName)
      \$c.Run.Exit = \$true
      \$c.Output.Verbosity = 'Detailed'
      \$c.Output.RenderMode = 'Plaintext'
      Invoke-Pester -Configuration \$c"
    ;;
  *) echo "run.sh: unknown mode $mode" >&2; exit 2 ;;
esac
