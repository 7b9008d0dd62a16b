#!/usr/bin/env bash
# scripts/run.sh in a stand-in tree (set-up, build and ostel replaced by
# stubs): the one line it prints before ostel runs.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/run-sh-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/tree/scripts" "$work/tree/build/src/main" "$work/bin" "$work/home"
cp "$here/../run.sh" "$work/tree/scripts/run.sh"
printf '#!/bin/sh\nexit 0\n' >"$work/tree/scripts/setup.sh"
printf '#!/bin/sh\nexit 0\n' >"$work/bin/cmake"
printf '#!/bin/sh\necho "ostel $*"\n' >"$work/tree/build/src/main/ostel"
chmod +x "$work/bin/cmake" "$work/tree/build/src/main/ostel"
. "$here/expect.sh"
run() { env -i PATH="$work/bin:$PATH" HOME="$work/home" "$@" bash "$work/tree/scripts/run.sh" --flag; }

expect "without a display" \
  "VELK is running; start-up log: $work/home/.local/share/VELK/logs/startup.log; no display was found, so its window is headless. Press Ctrl+C (or close this terminal) to stop it.
ostel --flag" "$(run)"
expect "with a display and LOCALAPPDATA" \
  "VELK is running; start-up log: /data/VELK/logs/startup.log; its window opens on this display. Press Ctrl+C (or close this terminal) to stop it.
ostel --flag" "$(run DISPLAY=:0 LOCALAPPDATA=/data XDG_DATA_HOME=/xdg)"
expect "a relative LOCALAPPDATA is passed over, as ostel does" \
  "VELK is running; start-up log: /xdg/VELK/logs/startup.log; its window is headless (VELK_SHELL_HEADLESS=1). Press Ctrl+C (or close this terminal) to stop it.
ostel --flag" "$(run WAYLAND_DISPLAY=w VELK_SHELL_HEADLESS=1 LOCALAPPDATA=rel XDG_DATA_HOME=/xdg)"
exit "$failed"
