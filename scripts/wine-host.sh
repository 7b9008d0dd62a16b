#!/usr/bin/env bash
# Whether wine can run this build's Windows programs here: they are x86-64,
# and wine runs them only on an x86-64 processor. Exit status 0 when it can;
# otherwise 1 and one line that says why the wine run is skipped.
#   VELK_HOST_MACHINE  the processor as `uname -m` names it (default: uname -m)
machine="${VELK_HOST_MACHINE:-$(uname -m)}"
case "$machine" in
  x86_64 | amd64) exit 0 ;;
esac
echo "wine: skipped on this $machine host (wine runs x86-64 Windows programs only on an x86-64 processor); the Windows tree was built"
exit 1
