#!/usr/bin/env bash
# The Windows programs under wine, in a fresh wine prefix:
#   - the seven programs are PE32+ x86-64 executables;
#   - velk-invoke.exe answers a fixed list of commands as the Linux build's
#     velk-invoke does (scripts/windows-invoke-compare.mjs, with its table of
#     the differences the platform explains);
#   - ostel.exe skarn and velk-daemon.exe give their usage and status texts;
#   - ostel.exe --startup-selftest writes its result file as far as wine
#     allows: without a WebView2 runtime the window shell cannot start, the
#     record says so, and the start-up log holds the failure path's lines.
#
#   scripts/windows-test.sh LINUX_VELK_INVOKE
#   VELK_WINDOWS_BUILD_DIR  the Windows build (default: <repo>/build-windows);
#                           built by scripts/windows-build.sh when missing
# Prints "N passed, N failed"; exit status 1 when any check failed. On a host
# that is not x86-64 the tree is still built, and the run is skipped (exit
# status 77) with one line.
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build="${VELK_WINDOWS_BUILD_DIR:-$here/build-windows}"
linux_invoke=${1:?usage: windows-test.sh LINUX_VELK_INVOKE}
wine_bin=/usr/lib/wine/wine64
if [ ! -f "$build/src/main/ostel.exe" ] || [ ! -f "$build/tools/velk-invoke.exe" ]; then
  VELK_WINDOWS_BUILD_DIR="$build" bash "$here/scripts/windows-build.sh" || exit 1
fi
bash "$here/scripts/wine-host.sh" || exit 77
[ -x "$wine_bin" ] || { echo "windows-test: $wine_bin is missing (run scripts/setup.sh)" >&2; exit 1; }

passed=0 failed=0
check() {  # check WHAT COMMAND...
  local what=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
    echo "ok   $what"
  else
    failed=$((failed + 1))
    echo "FAIL $what"
  fi
}

# PE32+ for x86-64: "MZ", the PE signature at e_lfanew, machine 0x8664 and
# the optional header's magic 0x20b.
is_pe64() {
  local f=$1 off
  [ -f "$f" ] && [ "$(head -c 2 "$f")" = MZ ] || return 1
  off=$(od -An -t u4 -j 60 -N 4 "$f" | tr -d ' ')
  [ "$(od -An -t x1 -j "$off" -N 6 "$f" | tr -d ' \n')" = 504500006486 ] &&
    [ "$(od -An -t x2 -j $((off + 24)) -N 2 "$f" | tr -d ' ')" = 020b ]
}
# All seven programs must be there: one that was not built fails its check.
programs=(src/main/ostel.exe src/main/velk-daemon.exe tools/velk-invoke.exe)
for name in velk-fp-harness velk-rulepack velk-ossarine velk-fanotify-helper; do
  found=$(find "$build/src" -name "$name.exe" -print -quit 2>/dev/null)
  if [ -n "$found" ]; then programs+=("${found#"$build"/}"); else programs+=("$name.exe"); fi
done
for p in "${programs[@]}"; do check "$p is PE32+ x86-64" is_pe64 "$build/$p"; done
# VELK_WINDOWS_TEST_PROGRAMS_ONLY=1 stops here (no wine run): the script's own check.
if [ "${VELK_WINDOWS_TEST_PROGRAMS_ONLY:-}" = 1 ]; then
  echo "$passed passed, $failed failed"
  [ "$failed" = 0 ]
  exit
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/velk-windows-test.XXXXXX")
export WINEPREFIX="$work/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
cleanup() {
  /usr/lib/wine/wineserver -k >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
if ! "$wine_bin" wineboot --init >/dev/null 2>&1; then
  echo "windows-test: wineboot failed" >&2
  exit 1
fi
winpath() { printf 'Z:%s' "${1//\//\\}"; }
# A profile of its own for each program run below.
profile() {
  local root="$work/$1"
  mkdir -p "$root/local" "$root/roaming" "$root/temp"
  echo "LOCALAPPDATA=$(winpath "$root/local") APPDATA=$(winpath "$root/roaming") TEMP=$(winpath "$root/temp") TMP=$(winpath "$root/temp")"
}
run_wine() {  # run_wine PROFILE OUT ERR PROGRAM ARGS...: the exit status of the program
  local prof=$1 out=$2 err=$3
  shift 3
  env $(profile "$prof") VELK_RESIDENT_DISABLE=1 "$wine_bin" "$@" >"$out" 2>"$err"
}

# --- velk-invoke.exe against the Linux build ---
if node "$here/scripts/windows-invoke-compare.mjs" "$linux_invoke" "$build/tools/velk-invoke.exe" "$work/compare" \
    >"$work/compare.log" 2>&1; then
  check "velk-invoke.exe answers as the Linux build does" true
else
  check "velk-invoke.exe answers as the Linux build does" false
fi
sed 's/^/    /' "$work/compare.log"

# --- usage and status texts ---
run_wine skarn "$work/skarn.out" "$work/skarn.err" "$build/src/main/ostel.exe" skarn
code=$?
check "ostel.exe skarn prints the self-defence usage (exit 2)" \
  bash -c '[ "$0" = 2 ] && grep -q "usage: skarn <status | suspicion" "$1"' "$code" "$work/skarn.err"
run_wine skarn "$work/skarn-status.out" "$work/skarn-status.err" "$build/src/main/ostel.exe" skarn status
check "ostel.exe skarn status answers" bash -c '[ -s "$0" ] || [ -s "$1" ]' "$work/skarn-status.out" "$work/skarn-status.err"
run_wine daemon "$work/daemon.out" "$work/daemon.err" "$build/src/main/velk-daemon.exe" frobnicate
code=$?
check "velk-daemon.exe prints its usage (exit 2)" \
  bash -c '[ "$0" = 2 ] && grep -q "usage: velk-daemon run|status|install|remove-persistence|evaluate" "$1"' \
  "$code" "$work/daemon.err"
run_wine daemon "$work/daemon-status.out" "$work/daemon-status.err" "$build/src/main/velk-daemon.exe" status
code=$?
check "velk-daemon.exe status says no resident runs (exit 1)" bash -c '[ "$0" = 1 ]' "$code"
ossarine=$(find "$build/src" -name velk-ossarine.exe -print -quit)
code=missing
[ -n "$ossarine" ] && { run_wine ossarine "$work/ossarine.out" "$work/ossarine.err" "$ossarine" frobnicate; code=$?; }
check "velk-ossarine.exe prints its usage (exit 2)" \
  bash -c '[ "$0" = 2 ] && grep -q "velk-ossarine sign-updater --key-path" "$1"' "$code" "$work/ossarine.err"
helper=$(find "$build/src" -name velk-fanotify-helper.exe -print -quit)
: >"$work/helper.out"
[ -n "$helper" ] && run_wine helper "$work/helper.out" "$work/helper.err" "$helper" status
check "velk-fanotify-helper.exe status prints its status record" grep -q '"liveDeny"' "$work/helper.out"

# --- the start-up self-test, as far as wine allows ---
# The version the build was given (project(VERSION), written into its support/version.h).
version=$(sed -n 's/.*kProductVersion = "\(.*\)";.*/\1/p' "$build/support/generated/support/version.h" 2>/dev/null)
check "the build's version is known" test -n "$version"
result="$work/selftest/result.json"
run_wine selftest "$work/selftest.out" "$work/selftest.err" "$build/src/main/ostel.exe" --startup-selftest "$(winpath "$result")"
code=$?
# Wine gives every process its prefix's profile folders, whatever LOCALAPPDATA says.
log="$WINEPREFIX/drive_c/users/$(id -un)/AppData/Local/VELK/logs/startup.log"
check "ostel.exe --startup-selftest ends with the start-up failure code 1" bash -c '[ "$0" = 1 ]' "$code"
check "the start-up log has the first line, the contract line and the mutex line" bash -c \
  'grep -qF "startup begin version=$1 exe=" "$0" && grep -q " os=windows webview2=" "$0" &&
   grep -q "contract=velk-startup-contract-v1" "$0" && grep -q "mutex acquired (first instance)" "$0" &&
   grep -q "setup start" "$0"' "$log" "$version"
check "the failure path logged its dialog instead of showing it" bash -c \
  'grep -q "window shell run failed: WebView2 is not available" "$0" &&
   grep -q "dialog suppressed title=VELK failed to start body=VELK could not start." "$0"' "$log"
check "the result file says the window shell could not start" bash -c \
  'grep -q "\"ok\": false" "$0" && grep -q "\"contract\": \"velk-startup-contract-v1\"" "$0" &&
   grep -q "\"error\": \"the window shell could not start: WebView2 is not available" "$0"' "$result"
run_wine selftest "$work/selftest2.out" "$work/selftest2.err" "$build/src/main/ostel.exe" --startup-selftest
code=$?
check "ostel.exe --startup-selftest without a path is a usage error (exit 2)" bash -c \
  '[ "$0" = 2 ] && grep -q -- "--startup-selftest requires a result.json path" "$1"' "$code" "$work/selftest2.err"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
