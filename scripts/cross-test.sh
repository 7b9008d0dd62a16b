#!/usr/bin/env bash
# Builds the Windows platform files and their tests with mingw-w64 and runs
# the tests under wine in a fresh wine prefix.
#   VELK_CROSS_BUILD_DIR  build folder (default: <repo>/build-cross)
# On a host that is not x86-64 wine cannot run the x86-64 tests: they are
# still built, and the run is skipped (exit status 77) with one line.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build="${VELK_CROSS_BUILD_DIR:-$here/build-cross}"
wine_bin=/usr/lib/wine/wine64
need() {
  [ -x "$1" ] && return 0
  echo "cross-test: $1 is missing (run scripts/setup.sh)" >&2
  exit 1
}
need /usr/bin/x86_64-w64-mingw32-g++-posix

cmake -S "$here/platform/windows" -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$here/cmake/toolchain-mingw64.cmake" >/dev/null
cmake --build "$build" -j "${VELK_CROSS_JOBS:-2}"
bash "$here/scripts/wine-host.sh" || exit 77
need "$wine_bin"

# A fresh prefix per run, so that no state of an earlier run (registry
# values, named objects, files) can make a test pass.
prefix="$build/wineprefix"
rm -rf "$prefix"
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
"$wine_bin" wineboot --init >/dev/null 2>&1 || { echo "cross-test: wineboot failed" >&2; exit 1; }
status=0
(cd "$build" && "$wine_bin" ./velk_platform_win_tests.exe --gtest_color=no) || status=$?
# Stop this prefix's wine server and whatever it still runs.
/usr/lib/wine/wineserver -k >/dev/null 2>&1 || true
exit "$status"
