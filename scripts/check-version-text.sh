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
# The files of the tree: in a git checkout those git tracks or would track
# (build folders and node_modules are ignored), else every file below it.
list_files() {
  if git -C "$tree" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git -C "$tree" ls-files -z -co --exclude-standard
  else
    (cd "$tree" && find . \( -name .git -o -type d \( -name node_modules -o -name 'build' -o -name 'build-*' \) \) \
      -prune -o -type f -print0)
  fi
}
found=$(cd "$tree" && list_files | grep -zv -e '^\(\./\)\?CMakeLists\.txt$' -e '/fuzz/' |
        xargs -0 -r grep -IEn -- "$pattern" 2>/dev/null || true)
if [ -n "$found" ]; then
  echo "check-version-text: the version $version is typed outside CMakeLists.txt; use kProductVersion" \
       "(support/version.h), PRODUCT_VERSION (ui/src/lib/productVersion.ts) or the build's version.h:" >&2
  echo "$found" >&2
  exit 1
fi
echo "check-version-text: $version is written only in CMakeLists.txt"
