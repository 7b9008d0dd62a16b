#!/usr/bin/env bash
# Installs what VELK needs, builds it and starts ostel (arguments pass through).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bash "$here/scripts/setup.sh"
cmake -S "$here" -B "$here/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$here/build" --target ostel
exec "$here/build/src/main/ostel" "$@"
