#!/usr/bin/env bash
# Builds the static libraries of the Windows build (x86_64-w64-mingw32, posix
# threads) from Debian's own source packages, as listed with their versions in
# scripts/windows-deps.list, and prints the prefix that holds them all.
#
#   scripts/windows-deps.sh            build what is missing; last line: the prefix
#   VELK_WINDOWS_DEPS_CACHE            cache folder (default ~/.cache/velk/windows-deps)
#   VELK_WINDOWS_DEPS_JOBS             parallel compiles per library (default 4)
#
# Each library is built once into a folder of its own, named by its source
# package, its version and a stamp over its recipe below, the compiler's
# version and the stamps of the libraries it builds on; so a change of one
# version rebuilds that library and those that build on it, nothing else. The
# libraries are then put together in one prefix named by all the stamps, which
# a second clone (or CI on the same machine) finds and reuses. Nothing
# prebuilt is downloaded: the sources come through apt-get source (the deb-src
# entries are added by scripts/setup.sh).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
list="$here/scripts/windows-deps.list"
cache="${VELK_WINDOWS_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/velk/windows-deps}"
jobs="${VELK_WINDOWS_DEPS_JOBS:-4}"
host=x86_64-w64-mingw32
export CC=/usr/bin/$host-gcc-posix CXX=/usr/bin/$host-g++-posix
export AR=/usr/bin/$host-ar RANLIB=/usr/bin/$host-ranlib RC=/usr/bin/$host-windres
for tool in "$CC" "$CXX" "$AR" /usr/bin/dpkg-source /usr/bin/autoreconf /usr/bin/cmake /usr/bin/tclsh; do
  [ -x "$tool" ] || { echo "windows-deps: $tool is missing (run scripts/setup.sh)" >&2; exit 1; }
done
# The tool chain's own zlib (libz-mingw-w64-dev) and the cross build's flags.
sysroot=/usr/$host
[ -f "$sysroot/lib/libz.a" ] || { echo "windows-deps: $sysroot/lib/libz.a is missing (libz-mingw-w64-dev)" >&2; exit 1; }
cflags="-O2 -g0"

log() { echo "windows-deps: $*" >&2; }
sha() { sha256sum | cut -c1-16; }

mkdir -p "$cache/sources" "$cache/lib"
# One build at a time on this machine; a second caller waits and then finds
# everything done.
exec 9>"$cache/.lock"
flock 9

declare -A version parts stamp
order=()
while read -r name ver what _; do
  [[ -z "$name" || "$name" == \#* ]] && continue
  version[$name]=$ver parts[$name]=$what
  order+=("$name")
done <"$list"

# fetch NAME: the unpacked source folder of NAME's listed version, printed.
fetch() {
  local name=$1 ver=${version[$1]} dir="$cache/sources/$1-${version[$1]}"
  if [ ! -f "$dir/.unpacked" ]; then
    log "fetching $name $ver"
    rm -rf "$dir" "$dir.dl"
    mkdir -p "$dir.dl"
    # apt-get source checks every file against the signed source index. The
    # "orig" packages are served without their Debian part, so only the
    # upstream tarball must arrive.
    (cd "$dir.dl" && apt-get source --only-source --download-only -qq "$name=$ver" >/dev/null 2>&1) || true
    local upstream=${ver%-*} tarball
    upstream=${upstream#*:}
    tarball=$(ls "$dir.dl"/"${name}_${upstream}".orig.tar.* 2>/dev/null | grep -v '\.asc$' | head -1 || true)
    if [ "${parts[$name]}" = full ]; then
      [ -f "$dir.dl/${name}_${ver#*:}.dsc" ] && [ -n "$tarball" ] ||
        { log "apt-get source $name=$ver failed (is the deb-src entry there? run scripts/setup.sh; is the version still in the archive?)"; exit 1; }
      (cd "$dir.dl" && dpkg-source -q -x "${name}_${ver#*:}.dsc" src >/dev/null 2>&1)
    else
      [ -n "$tarball" ] || { log "the upstream tarball of $name=$ver could not be fetched"; exit 1; }
      mkdir "$dir.dl/src"
      tar -xf "$tarball" -C "$dir.dl/src" --strip-components=1
    fi
    mv "$dir.dl/src" "$dir"
    rm -rf "$dir.dl"
    touch "$dir/.unpacked"
  fi
  echo "$dir"
}

# A pkg-config file of one static library: NAME, DESCRIPTION, VERSION, CFLAGS, LIBS.
pc_file() {
  mkdir -p "$out/lib/pkgconfig"
  cat >"$out/lib/pkgconfig/$1.pc" <<EOF
prefix=$out
includedir=\${prefix}/include
libdir=\${prefix}/lib

Name: $1
Description: $2
Version: $3
Cflags: -I\${includedir} $4
Libs: -L\${libdir} $5
EOF
}

# The recipes: each builds in the current folder (a copy of the source) and
# installs into $out. Only what the product uses is built.
build_libsodium() {
  autoreconf -fi >/dev/null 2>&1
  ./configure -q --host=$host --prefix="$out" --disable-shared --enable-static --disable-ssp \
    --disable-dependency-tracking CFLAGS="$cflags" >/dev/null
  make -s -j"$jobs" install >/dev/null
  pc_file libsodium "libsodium, static" "${version[libsodium]%%-*}" "-DSODIUM_STATIC" "-lsodium -ladvapi32"
}
build_openssl() {
  # libcrypto alone: no shared library, no engines or modules to load, no
  # programs or tests. Configure names the tools by their prefix itself.
  unset AR RANLIB RC CC CXX
  ./Configure mingw64 --cross-compile-prefix=$host- --prefix="$out" --libdir=lib \
    no-shared no-module no-engine no-dso no-tests no-ui-console no-legacy \
    CC=gcc-posix CXX=g++-posix $cflags >/dev/null
  make -s -j"$jobs" build_generated >/dev/null
  make -s -j"$jobs" libcrypto.a >/dev/null
  mkdir -p "$out/include/openssl" "$out/lib"
  cp include/openssl/*.h "$out/include/openssl/"
  cp libcrypto.a "$out/lib/"
  pc_file libcrypto "OpenSSL libcrypto, static" "${version[openssl]%%-*}" "" "-lcrypto -lws2_32 -lcrypt32 -luser32 -ladvapi32"
}
build_bzip2() {
  local objs=()
  for f in blocksort huffman crctable randtable compress decompress bzlib; do
    "$CC" $cflags -D_FILE_OFFSET_BITS=64 -c $f.c -o $f.o
    objs+=($f.o)
  done
  mkdir -p "$out/include" "$out/lib"
  "$AR" rcs "$out/lib/libbz2.a" "${objs[@]}"
  cp bzlib.h "$out/include/"
  pc_file bzip2 "libbz2, static" "${version[bzip2]%%-*}" "" "-lbz2"
}
build_brotli() {
  # The decoder and what it shares with the encoder: the pages are
  # compressed on the build machine, the programs only decode.
  local objs=()
  for f in c/common/*.c c/dec/*.c; do
    "$CC" $cflags -Ic/include -c "$f" -o "${f//\//_}.o"
    objs+=("${f//\//_}.o")
  done
  mkdir -p "$out/include" "$out/lib"
  "$AR" rcs "$out/lib/libbrotlicommon.a" c_common_*.o
  "$AR" rcs "$out/lib/libbrotlidec.a" c_dec_*.o
  cp -r c/include/brotli "$out/include/"
  pc_file libbrotlicommon "brotli common, static" "${version[brotli]%%-*}" "" "-lbrotlicommon"
  pc_file libbrotlidec "brotli decoder, static" "${version[brotli]%%-*}" "" "-lbrotlidec -lbrotlicommon"
}
build_fmtlib() {
  cmake -S . -B velk-build -G Ninja -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_C_COMPILER="$CC" -DCMAKE_CXX_COMPILER="$CXX" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="$cflags" -DCMAKE_INSTALL_PREFIX="$out" \
    -DBUILD_SHARED_LIBS=OFF -DFMT_TEST=OFF -DFMT_DOC=OFF -DFMT_INSTALL=ON >/dev/null
  cmake --build velk-build -j"$jobs" >/dev/null
  cmake --install velk-build >/dev/null
}
build_libarchive() {
  # The readers the product uses, with zlib and bzip2; no other codec, no
  # crypto, no character set conversion, no programs. Its configure runs a
  # few probe programs, which a cross build cannot: they count as failed.
  local bz=${dep_prefix[bzip2]}
  cmake -S . -B velk-build -G Ninja -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_C_COMPILER="$CC" -DCMAKE_RC_COMPILER="$RC" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS_RELEASE="$cflags" -DCMAKE_INSTALL_PREFIX="$out" \
    -DCMAKE_FIND_ROOT_PATH="$bz;$sysroot" -DCMAKE_FIND_ROOT_PATH_MODE_LIBRARY=ONLY \
    -DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY -DCMAKE_FIND_ROOT_PATH_MODE_PACKAGE=ONLY \
    -DCMAKE_CROSSCOMPILING_EMULATOR=/bin/false -DZLIB_USE_STATIC_LIBS=ON -DBZIP2_INCLUDE_DIR="$bz/include" -DBZIP2_LIBRARIES="$bz/lib/libbz2.a" \
    -DENABLE_ZLIB=ON -DENABLE_BZip2=ON -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF -DENABLE_LZ4=OFF -DENABLE_LZO=OFF \
    -DENABLE_LIBB2=OFF -DENABLE_OPENSSL=OFF -DENABLE_MBEDTLS=OFF -DENABLE_NETTLE=OFF -DENABLE_CNG=OFF \
    -DENABLE_LIBXML2=OFF -DENABLE_EXPAT=OFF -DENABLE_PCREPOSIX=OFF -DENABLE_PCRE2POSIX=OFF -DENABLE_LIBGCC=OFF \
    -DENABLE_ICONV=OFF -DENABLE_ACL=OFF -DENABLE_XATTR=OFF -DENABLE_TAR=OFF -DENABLE_CPIO=OFF -DENABLE_CAT=OFF \
    -DPOSIX_REGEX_LIB=NONE -DENABLE_TEST=OFF -DENABLE_COVERAGE=OFF -DENABLE_INSTALL=OFF >/dev/null
  cmake --build velk-build -j"$jobs" --target archive_static >/dev/null
  mkdir -p "$out/include" "$out/lib"
  cp velk-build/libarchive/libarchive_static.a "$out/lib/libarchive.a"
  cp libarchive/archive.h libarchive/archive_entry.h "$out/include/"
  pc_file libarchive "libarchive, static" "${version[libarchive]%%-*}" "-DLIBARCHIVE_STATIC" \
    "-larchive -L$bz/lib -lbz2 -lz -ladvapi32"
}
build_yara() {
  # libyara with its built-in modules (pe, elf, math, hash, ... over our
  # libcrypto); no cuckoo (needs jansson), magic (libmagic) or programs.
  local ssl=${dep_prefix[openssl]}
  autoreconf -fi >/dev/null 2>&1
  ./configure -q --host=$host --prefix="$out" --disable-shared --enable-static --disable-dependency-tracking \
    --with-crypto --disable-cuckoo --disable-magic \
    CFLAGS="$cflags" CPPFLAGS="-I$ssl/include" LDFLAGS="-L$ssl/lib" \
    LIBS="-lcrypto -lws2_32 -lcrypt32 -luser32 -ladvapi32" >/dev/null
  make -s -j"$jobs" libyara.la >/dev/null
  mkdir -p "$out/include" "$out/lib"
  cp .libs/libyara.a "$out/lib/"
  cp -r libyara/include/yara libyara/include/yara.h "$out/include/"
  pc_file yara "libyara, static" "${version[yara]%%-*}" "" \
    "-lyara -L$ssl/lib -lcrypto -lws2_32 -lcrypt32 -luser32 -ladvapi32"
}

build_sqlite3() {
  # The source tree carries no amalgamation: its own tools (built for this
  # machine, run with tclsh) write sqlite3.c, which the cross compiler then
  # builds into one static library. No extension loading.
  (unset CC CXX AR RANLIB RC; ./configure -q --disable-tcl --disable-readline >/dev/null && make -s sqlite3.c >/dev/null)
  "$CC" $cflags -DSQLITE_THREADSAFE=1 -DSQLITE_OMIT_LOAD_EXTENSION -c sqlite3.c -o sqlite3.o
  mkdir -p "$out/include" "$out/lib"
  "$AR" rcs "$out/lib/libsqlite3.a" sqlite3.o
  cp sqlite3.h sqlite3ext.h "$out/include/"
  pc_file sqlite3 "SQLite, static" "${version[sqlite3]%%-*}" "" "-lsqlite3"
}

declare -A needs=([yara]=openssl [libarchive]=bzip2)
declare -A dep_prefix
compiler_version=$("$CC" --version | head -1)
for name in "${order[@]}"; do
  declare -f "build_$name" >/dev/null || { log "no recipe for $name"; exit 1; }
  dep_stamps=""
  for d in ${needs[$name]:-}; do dep_stamps+=" $d=${stamp[$d]}"; done
  stamp[$name]=$( { echo "$name ${version[$name]} ${parts[$name]} $compiler_version $cflags$dep_stamps";
    declare -f "build_$name" pc_file; } | sha)
  out="$cache/lib/$name-${version[$name]}-${stamp[$name]}"
  dep_prefix[$name]=$out
  if [ -f "$out/.done" ]; then
    continue
  fi
  src=$(fetch "$name")
  log "building $name ${version[$name]}"
  work=$(mktemp -d "${TMPDIR:-/tmp}/velk-windows-deps.XXXXXX")
  rm -rf "$out"
  cp -a "$src/." "$work/"
  start=$SECONDS
  set +e
  (set -e; cd "$work"; "build_$name")
  status=$?
  set -e
  [ "$status" -eq 0 ] || { log "building $name failed (sources in $work)"; exit 1; }
  rm -rf "$work"
  touch "$out/.done"
  log "built $name in $((SECONDS - start))s"
done

# The combined prefix: every library's files, linked (not copied) from its own
# folder; the pkg-config files keep pointing at their own folders.
key=$(for name in "${order[@]}"; do echo "$name ${stamp[$name]}"; done | sha)
prefix="$cache/$key"
if [ ! -f "$prefix/.complete" ]; then
  rm -rf "$prefix"
  mkdir -p "$prefix"
  for name in "${order[@]}"; do
    cp -al "${dep_prefix[$name]}/." "$prefix/"
  done
  rm -f "$prefix/.done"
  # The list that made it, for whoever looks.
  grep -v '^#' "$list" | grep . >"$prefix/versions.txt"
  touch "$prefix/.complete"
fi
echo "$prefix"
