#!/usr/bin/env bash
# Installs what VELK needs, builds it and starts ostel (arguments pass through).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bash "$here/scripts/setup.sh"
cmake -S "$here" -B "$here/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$here/build" --target ostel

# One line on what now runs: ostel itself prints nothing while it works. The
# start-up log sits in LocalAppData as ostel finds it (LOCALAPPDATA, else
# XDG_DATA_HOME, else ~/.local/share, each only when absolute).
data=$HOME/.local/share
for candidate in "${LOCALAPPDATA:-}" "${XDG_DATA_HOME:-}"; do
  if [[ $candidate == /* ]]; then
    data=$candidate
    break
  fi
done
if [ "${VELK_SHELL_HEADLESS:-}" = 1 ]; then
  window="its window is headless (VELK_SHELL_HEADLESS=1)"
elif [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  window="no display was found, so its window is headless"
else
  window="its window opens on this display"
fi
echo "VELK is running; start-up log: $data/VELK/logs/startup.log; $window. Press Ctrl+C (or close this terminal) to stop it."
exec "$here/build/src/main/ostel" "$@"
