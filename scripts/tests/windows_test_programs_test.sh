#!/usr/bin/env bash
# scripts/windows-test.sh's program check over a made-up Windows build: all
# seven programs must be there; one that is missing fails the check.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/windows-test-programs.XXXXXX")
trap 'rm -rf "$work"' EXIT
# The smallest file the PE32+ x86-64 check takes: "MZ", e_lfanew 64, the PE
# signature, machine 0x8664 and the optional header's magic 0x20b.
pe64() {
  mkdir -p "$(dirname "$1")"
  { printf 'MZ'; head -c 58 /dev/zero; printf '\x40\x00\x00\x00'; printf 'PE\x00\x00\x64\x86'; head -c 18 /dev/zero
    printf '\x0b\x02'; } >"$1"
}
for p in src/main/ostel.exe src/main/velk-daemon.exe tools/velk-invoke.exe src/bin/velk-fp-harness/velk-fp-harness.exe \
         src/bin/velk-rulepack/velk-rulepack.exe src/bin/velk-ossarine/velk-ossarine.exe; do
  pe64 "$work/build/$p"
done
. "$here/expect.sh"
run() { VELK_WINDOWS_BUILD_DIR="$work/build" VELK_WINDOWS_TEST_PROGRAMS_ONLY=1 bash "$here/../windows-test.sh" unused; }
# The exit status and the one line of the output that matters.
outcome() {  # outcome PATTERN
  local out code
  out=$(run)
  code=$?
  echo "$code $(grep -E "$1" <<<"$out")"
}

expect "a program that was not built fails the check" "1 FAIL velk-fanotify-helper.exe is PE32+ x86-64" \
  "$(outcome '^FAIL ')"
pe64 "$work/build/src/bin/velk-fanotify-helper/velk-fanotify-helper.exe"
expect "all seven programs pass" "0 7 passed, 0 failed" "$(outcome 'passed, ')"
exit "$failed"
