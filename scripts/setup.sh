#!/usr/bin/env bash
# Installs every build and test dependency of VELK on a Debian 12 machine.
# Idempotent: packages already present are not fetched again, and nothing is
# printed when all of them are there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config
  clang-16 libclang-rt-16-dev lld-16
  libsodium-dev libssl-dev libcurl4-openssl-dev nlohmann-json3-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libboost-dev libbrotli-dev libicu-dev
  libcpp-httplib-dev chromium firefox-esr
  g++-mingw-w64-x86-64-posix wine64 googletest
  libyara-dev yara libgsf-1-dev libarchive-dev libbz2-dev unzip fdupes libsqlite3-dev
  zlib1g-dev libz-mingw-w64-dev
  libglib2.0-dev dbus-daemon
  dpkg-dev autoconf automake libtool perl tcl
  iputils-ping traceroute iproute2
  fonts-lato fonts-crosextra-caladea poppler-utils
)

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive

# Debian's source packages of this release, from which scripts/windows-deps.sh
# builds the Windows libraries (backports: the one yara source the archive
# serves whole), from the same package sources the machine is configured
# with (scripts/deb-src-entries.sh). Written once; apt's lists are read again
# when it changes.
src_list=/etc/apt/sources.list.d/velk-deb-src.sources
src_entry=$(bash "$(dirname "${BASH_SOURCE[0]}")/deb-src-entries.sh")
if [ "$(cat "$src_list" 2>/dev/null)" != "$src_entry" ]; then
  echo "setup: adding Debian's source entries ($src_list)"
  printf '%s\n' "$src_entry" | "${sudo_cmd[@]}" tee "$src_list" >/dev/null
  "${sudo_cmd[@]}" apt-get update -qq
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Web UI build tools (Vite, TypeScript) for the pages embedded into ostel.
# Node 20.19 or newer comes with the machine; npm ci runs only when
# ui/node_modules is missing or older than ui/package-lock.json.
repo_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "setup: node and npm are required (Node 20.19 or newer)" >&2
  exit 1
fi
ui_lock="$repo_root/ui/package-lock.json"
ui_stamp="$repo_root/ui/node_modules/.package-lock.json"
if [ -f "$ui_lock" ] && { [ ! -f "$ui_stamp" ] || [ "$ui_lock" -nt "$ui_stamp" ]; }; then
  echo "setup: installing the web UI build tools (npm ci in ui/)"
  (cd "$repo_root/ui" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
fi

# Browser tests (playwright-core, driving Debian's chromium): npm ci in
# tests/browser when its modules are missing or older than its lock file.
bt_lock="$repo_root/tests/browser/package-lock.json"
bt_stamp="$repo_root/tests/browser/node_modules/.package-lock.json"
if [ -f "$bt_lock" ] && { [ ! -f "$bt_stamp" ] || [ "$bt_lock" -nt "$bt_stamp" ]; }; then
  echo "setup: installing the browser test tools (npm ci in tests/browser)"
  (cd "$repo_root/tests/browser" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
fi

# The PowerShell test tools (PowerShell 7 and Pester, NuGet packages pinned in
# scripts/powershell-tools.list) for the tests of the product's scripts,
# cached once per machine; only where dotnet is present.
if command -v dotnet >/dev/null; then
  bash "$repo_root/scripts/powershell-tools.sh" install
else
  echo "setup: dotnet is absent: the PowerShell script tests will be skipped"
fi
