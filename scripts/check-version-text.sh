#!/usr/bin/env bash
# The product version is written once, in the top-level CMakeLists.txt
# (project(velk VERSION …)); the code reads it from the generated
# support/version.h, the pages from their build, the scripts from the build
# folder. This check fails when the version text is typed anywhere else in
# the tree. Fuzzing corpora are sample data and are not looked at.
#   scripts/check-version-text.sh [TREE]   TREE defaults to this repository
set -euo pipefail
tree=${1:-$(cd "$(dirname "$0")/.." && pwd)}
version=$(sed -n 's/^project(velk VERSION \([0-9][0-9.]*\).*/\1/p' "$tree/CMakeLists.txt")
if [ -z "$version" ]; then
  echo "check-version-text: no project(velk VERSION …) line in $tree/CMakeLists.txt" >&2
  exit 2
fi
pattern="(^|[^0-9A-Za-z.^~])${version//./\\.}([^0-9A-Za-z.]|$)"
found=$(cd "$tree" && find . \( -name .git -o -type d \( -name node_modules -o -name 'build-*' -o -name fuzz \) \) -prune -o \
          -type f ! -path ./CMakeLists.txt -print0 |
        xargs -0 grep -IEn -- "$pattern" || true)
if [ -n "$found" ]; then
  echo "check-version-text: the version $version is typed outside CMakeLists.txt; use kProductVersion" \
       "(support/version.h), PRODUCT_VERSION (ui/src/lib/productVersion.ts) or the build's version.h:" >&2
  echo "$found" >&2
  exit 1
fi
echo "check-version-text: $version is written only in CMakeLists.txt"
