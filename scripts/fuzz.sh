#!/usr/bin/env bash
# Builds the libFuzzer programs with clang and runs one of them.
# usage: scripts/fuzz.sh TARGET [SECONDS]   (TARGET as in velk_fuzzer(), e.g. json_parse)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
target=${1:?usage: scripts/fuzz.sh TARGET [SECONDS]}
seconds=${2:-60}
build="$here/build-fuzz-$target"
bash "$here/scripts/setup.sh"
CC=clang-16 CXX=clang++-16 cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELK_FUZZ=ON -DVELK_SANITIZE=ON -DVELK_BUILD_TESTS=OFF -DVELK_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target "${target}_fuzzer"
bin=$(find "$build" -type f -name "${target}_fuzzer" | head -n 1)
corpus=$(mktemp -d)
seed=$(find "$here" -path "$build" -prune -o -type d -name "${target}_corpus" -print | head -n 1)
exec "$bin" -max_total_time="$seconds" -print_final_stats=1 "$corpus" ${seed:+"$seed"}
