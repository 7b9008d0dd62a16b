#!/usr/bin/env bash
# Builds the whole tree for 64-bit Windows with mingw-w64: every library and
# program, with the web pages embedded as on Linux, warnings as errors. The
# libraries it links come from scripts/windows-deps.sh (built once from
# Debian's source packages, then taken from its cache).
#   VELK_WINDOWS_BUILD_DIR  build folder (default: <repo>/build-windows)
#   VELK_WINDOWS_JOBS       parallel compiles (default: 3)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build="${VELK_WINDOWS_BUILD_DIR:-$here/build-windows}"
jobs="${VELK_WINDOWS_JOBS:-3}"
start=$SECONDS

prefix=$(VELK_WINDOWS_DEPS_JOBS="${VELK_WINDOWS_DEPS_JOBS:-$jobs}" bash "$here/scripts/windows-deps.sh" | tail -1)
deps=$((SECONDS - start))
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$here/cmake/toolchain-mingw64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DVELK_WERROR=ON -DVELK_WINDOWS_DEPS_PREFIX="$prefix" >/dev/null
cmake --build "$build" -j "$jobs"
echo "windows-build: libraries $((deps / 60))m$((deps % 60))s, build $(((SECONDS - start - deps) / 60))m$(((SECONDS - start - deps) % 60))s"
