#!/usr/bin/env bash
# The product's folders in the profile of the account that runs the tests
# (below $HOME): the tests must never add anything there (every test program
# points these folders at a temporary tree, testing/fixture).
#   profile-guard.sh record FILE   notes every path there now in FILE
#   profile-guard.sh check FILE    fails, naming them, when paths were added
set -euo pipefail
mode=${1:-}
record=${2:-}
if [[ -z "$record" || ( "$mode" != record && "$mode" != check ) ]]; then
  echo "usage: profile-guard.sh record|check FILE" >&2
  exit 2
fi
home=${HOME:?HOME is not set}

# Every path below the product's folders: OSTEL and VELK in the home, its
# data, configuration, cache and state folders (the folders facility's
# defaults, platform/host/folders_host.cpp).
listing() {
  local base name
  for base in "$home" "$home/.local/share" "$home/.config" "$home/.cache" "$home/.local/state"; do
    for name in OSTEL VELK; do
      if [[ -e "$base/$name" || -L "$base/$name" ]]; then find "$base/$name" -print 2>/dev/null || true; fi
    done
  done | LC_ALL=C sort -u
}

if [[ "$mode" == record ]]; then
  listing >"$record"
  exit 0
fi
added=$(LC_ALL=C comm -13 "$record" <(listing))
if [[ -n "$added" ]]; then
  echo "profile-guard: the tests added these paths to the real profile:"
  while IFS= read -r path; do printf '  %s\n' "$path"; done <<<"$added"
  exit 1
fi
