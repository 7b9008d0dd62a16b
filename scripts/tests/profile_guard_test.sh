#!/usr/bin/env bash
# The profile guard over a home of its own: paths added below the product's
# folders fail the check and are named; paths that were there, paths removed
# and paths outside those folders do not.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
guard="$here/../profile-guard.sh"
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
mkdir -p "$home/.local/share/OSTEL/resident" "$home/OSTEL/removal-scan" "$home/other"
echo x >"$home/.local/share/OSTEL/resident/kept.json"
echo x >"$home/OSTEL/removal-scan/gone.key"

HOME=$home bash "$guard" record "$home/before.txt" || { echo "record failed"; exit 1; }
rm "$home/OSTEL/removal-scan/gone.key"
echo x >"$home/other/unrelated.txt"
out=$(HOME=$home bash "$guard" check "$home/before.txt")
status=$?
if [ "$status" -ne 0 ]; then echo "nothing added, yet the check failed ($status): $out"; exit 1; fi

echo x >"$home/.local/share/OSTEL/resident/new.json"
mkdir -p "$home/.config/VELK"
out=$(HOME=$home bash "$guard" check "$home/before.txt")
status=$?
if [ "$status" -ne 1 ]; then echo "expected exit status 1, got $status"; exit 1; fi
expected="profile-guard: the tests added these paths to the real profile:
  $home/.config/VELK
  $home/.local/share/OSTEL/resident/new.json"
if [ "$out" != "$expected" ]; then printf 'the report differs:\n%s\n' "$out"; exit 1; fi
echo "profile guard: ok"
