#!/usr/bin/env bash
# The PowerShell test tools of scripts/powershell-tools.list: PowerShell (the
# .NET global tool) and the Pester module, cached once per machine under
# $VELK_POWERSHELL_TOOLS (default ~/.cache/velk/powershell-tools), one folder
# per version.
#   scripts/powershell-tools.sh install   fetches what is missing (needs dotnet)
#   scripts/powershell-tools.sh pwsh      prints the pwsh path, exit 1 when absent
#   scripts/powershell-tools.sh pester    prints Pester.psd1's path, exit 1 when absent
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cache="${VELK_POWERSHELL_TOOLS:-${XDG_CACHE_HOME:-$HOME/.cache}/velk/powershell-tools}"
version_of() { awk -v n="$1" '$1 == n { print $2 }' "$here/scripts/powershell-tools.list"; }
pwsh_version=$(version_of PowerShell)
pester_version=$(version_of Pester)
pwsh_path="$cache/powershell-$pwsh_version/pwsh"
pester_path="$cache/pester-$pester_version/pester/$pester_version/tools/Pester.psd1"

install() {
  export DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1 DOTNET_SKIP_FIRST_TIME_EXPERIENCE=1
  command -v dotnet >/dev/null || { echo "powershell-tools: dotnet is absent" >&2; return 1; }
  mkdir -p "$cache"
  if [ ! -x "$pwsh_path" ]; then
    echo "setup: installing PowerShell $pwsh_version (test tool) into $cache"
    dotnet tool install PowerShell --version "$pwsh_version" --tool-path "$cache/powershell-$pwsh_version" >/dev/null
  fi
  if [ ! -f "$pester_path" ]; then
    echo "setup: fetching Pester $pester_version (test tool) into $cache"
    local project
    project=$(mktemp -d)
    cat >"$project/restore.csproj" <<PROJECT
<Project Sdk="Microsoft.NET.Sdk">
  <PropertyGroup><TargetFramework>net$(dotnet --version | cut -d. -f1).0</TargetFramework></PropertyGroup>
  <ItemGroup><PackageDownload Include="Pester" Version="[$pester_version]" /></ItemGroup>
</Project>
PROJECT
    dotnet restore "$project/restore.csproj" --packages "$cache/pester-$pester_version" >/dev/null ||
      { rm -rf "$project"; return 1; }
    rm -rf "$project"
  fi
}

case "${1:-}" in
  install) install ;;
  pwsh) [ -x "$pwsh_path" ] && echo "$pwsh_path" ;;
  pester) [ -f "$pester_path" ] && echo "$pester_path" ;;
  *) echo "usage: powershell-tools.sh install|pwsh|pester" >&2; exit 2 ;;
esac
