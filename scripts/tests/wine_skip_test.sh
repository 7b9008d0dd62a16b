#!/usr/bin/env bash
# The wine tests on a host that is not x86-64 (faked with VELK_HOST_MACHINE):
# the Windows build still runs, and the wine run is skipped with CTest's skip
# code (77) and one line; on x86-64 the processor check lets it run.
set -uo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() { echo "FAIL $*"; failed=1; }

VELK_HOST_MACHINE=x86_64 bash "$here/scripts/wine-host.sh" >"$work/out" || fail "x86_64 refused"
[ -s "$work/out" ] && fail "x86_64 printed: $(cat "$work/out")"
VELK_HOST_MACHINE=aarch64 bash "$here/scripts/wine-host.sh" >"$work/out" && fail "aarch64 accepted"
[ "$(wc -l <"$work/out")" -eq 1 ] && grep -q "skipped on this aarch64 host" "$work/out" ||
  fail "aarch64 line: $(cat "$work/out")"

# The platform tests: configured and built (a stand-in cmake notes the
# calls), then skipped before wine starts.
mkdir -p "$work/bin"
printf '#!/bin/sh\necho "$*" >>"%s/cmake-calls"\n' "$work" >"$work/bin/cmake"
chmod +x "$work/bin/cmake"
PATH="$work/bin:$PATH" VELK_HOST_MACHINE=aarch64 VELK_CROSS_BUILD_DIR="$work/cross" \
  bash "$here/scripts/cross-test.sh" >"$work/out" 2>&1
status=$?
[ "$status" -eq 77 ] || fail "cross-test.sh exit status $status: $(cat "$work/out")"
grep -q -- "--build $work/cross" "$work/cmake-calls" 2>/dev/null || fail "cross-test.sh did not build"
[ "$(cat "$work/out")" = "$(VELK_HOST_MACHINE=aarch64 bash "$here/scripts/wine-host.sh")" ] ||
  fail "cross-test.sh printed: $(cat "$work/out")"

# The whole tree's programs: present (built), then skipped before wine.
mkdir -p "$work/windows/src/main" "$work/windows/tools"
touch "$work/windows/src/main/ostel.exe" "$work/windows/tools/velk-invoke.exe"
VELK_HOST_MACHINE=aarch64 VELK_WINDOWS_BUILD_DIR="$work/windows" \
  bash "$here/scripts/windows-test.sh" /bin/true >"$work/out" 2>&1
status=$?
[ "$status" -eq 77 ] || fail "windows-test.sh exit status $status: $(cat "$work/out")"
grep -q "skipped on this aarch64 host" "$work/out" || fail "windows-test.sh printed: $(cat "$work/out")"

[ "$failed" -eq 0 ] && echo "wine skip: ok"
exit "$failed"
