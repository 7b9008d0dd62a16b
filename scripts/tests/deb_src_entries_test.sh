#!/usr/bin/env bash
# scripts/deb-src-entries.sh over made-up apt folders: the source entries
# follow the configured ones, host for host, in both file formats.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tool="$here/../deb-src-entries.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/deb-src-entries-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
. "$here/expect.sh"

# deb822 entries of a mirror, with a comment, a disabled entry, a deb-src one
# and the script's own earlier file beside them.
apt="$work/one"
mkdir -p "$apt/sources.list.d"
cat >"$apt/sources.list.d/debian.sources" <<'END'
Types: deb
# a snapshot of the archive
URIs: http://mirror.one.example/debian
Suites: trixie trixie-updates
Components: main contrib
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb
URIs: http://mirror.one.example/debian-security
Suites: trixie-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb
Enabled: no
URIs: http://off.example/debian
Suites: trixie
Components: main

Types: deb-src
URIs: http://src-only.example/debian
Suites: trixie
Components: main
END
echo "URIs: http://old.example/debian" >"$apt/sources.list.d/velk-deb-src.sources"
echo "deb http://ignored.example/debian trixie main" >"$apt/sources.list.d/other.list.disabled"
got=$(bash "$tool" "$apt" trixie)
expect "deb822 entries give their own hosts, with the release's backports" "Types: deb-src
URIs: http://mirror.one.example/debian
Suites: trixie trixie-updates trixie-backports
Components: main contrib
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://mirror.one.example/debian-security
Suites: trixie-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg" "$got"

# One-line entries, options included; a CD entry and comments are left out.
apt="$work/two"
mkdir -p "$apt/sources.list.d"
cat >"$apt/sources.list" <<'END'
# the installer's entries
deb cdrom:[Debian GNU/Linux 12]/ bookworm main
deb [arch=amd64 signed-by=/etc/apt/keyrings/local.gpg] https://mirror.two.example/debian bookworm main # local
deb-src https://mirror.two.example/debian bookworm main
deb https://mirror.two.example/debian bookworm main
END
got=$(bash "$tool" "$apt" bookworm)
expect "one-line entries keep their options" "Types: deb-src
URIs: https://mirror.two.example/debian
Suites: bookworm bookworm-backports
Components: main
Architectures: amd64
Signed-By: /etc/apt/keyrings/local.gpg

Types: deb-src
URIs: https://mirror.two.example/debian
Suites: bookworm bookworm-backports
Components: main" "$got"

# No package source at all: a clear failure.
mkdir -p "$work/none/sources.list.d"
out=$(bash "$tool" "$work/none" bookworm 2>&1)
code=$?
expect "no source is a failure" "1 deb-src-entries: no package sources in $work/none" "$code $out"

# The setup script names no package host of its own.
if grep -nE 'https?://' "$here/../setup.sh"; then
  failed=1
  echo "FAIL setup.sh names a package host"
else
  echo "ok   setup.sh names no package host"
fi
exit "$failed"
