#!/usr/bin/env bash
# The seam check over a small tree: it reports exactly the offences of
# src/mod/offences.cpp and src/walks/walk.cpp, in order, and the stale line of
# its std::filesystem allow-list, and fails; names that only look like system
# calls, calls inside comments and texts, and test folders are not reported.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=$(bash "$here/../check-seams.sh" "$here/seams")
status=$?
if [ "$status" -ne 1 ]; then echo "expected exit status 1, got $status"; exit 1; fi
if ! diff <(printf '%s\n' "$out") "$here/seams/expected.txt"; then echo "the report differs from the expected one"; exit 1; fi
