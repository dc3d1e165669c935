#!/usr/bin/env bash
# Cross-builds cpprest and libzip for i686-w64-mingw32 from Debian's own source
# packages, with the patches in packaging/windows/patches/<source package>/,
# into a prefix outside the clone, and prints that prefix's path (the last
# line of stdout). zlib is Debian's libz-mingw-w64-dev.
#
# The prefix is cached, keyed by the source versions, the patches, this script,
# the toolchain file and the compiler: a later run (another clone on the same
# machine included) reuses it. Where: $KESTRANE_MINGW_DEPS_CACHE, else
# /var/cache/kestrane/mingw-deps as root, else ~/.cache/kestrane/mingw-deps.
#
# Only what the service needs is built: static libraries; cpprest's HTTP
# client (WinHTTP), JSON, URIs and streams, without websockets, compression,
# the listener, Boost or OpenSSL; libzip with zlib alone, without its tools,
# tests, crypto or other compressors. Needs the deb-src entry
# scripts/windows-bootstrap.sh adds.
set -euo pipefail
shopt -s nullglob
cd "$(dirname "$0")/.."
tree=$PWD
triple=i686-w64-mingw32
toolchain=$tree/cmake/mingw-i686.cmake
patches=$tree/packaging/windows/patches
jobs=${KESTRANE_DEPS_JOBS:-2}

if [ -n "${KESTRANE_MINGW_DEPS_CACHE:-}" ]; then
  cache=$KESTRANE_MINGW_DEPS_CACHE
elif [ "$(id -u)" -eq 0 ]; then
  cache=/var/cache/kestrane/mingw-deps
else
  cache=${XDG_CACHE_HOME:-$HOME/.cache}/kestrane/mingw-deps
fi

# The newest version of a source package the archive offers.
source_version() {
  apt-cache showsrc "$1" 2>/dev/null | awk '/^Version:/ { print $2 }' | sort -V | tail -n 1
}
cpprest=$(source_version cpprest)
libzip=$(source_version libzip)
if [ -z "$cpprest" ] || [ -z "$libzip" ]; then
  echo "windows-deps: no source packages for cpprest or libzip (run scripts/windows-bootstrap.sh)" >&2
  exit 1
fi
case $cpprest in
  2.10.18-*) ;;
  *) echo "windows-deps: the patches are for cpprest 2.10.18, the archive offers $cpprest" >&2; exit 1 ;;
esac

key=$(
  {
    echo "cpprest=$cpprest libzip=$libzip"
    "$triple-g++-posix" -dumpfullversion -dumpmachine
    dpkg-query -W -f='${Version}\n' mingw-w64-i686-dev libz-mingw-w64-dev
    cat "$tree/scripts/windows-deps.sh" "$toolchain"
    (cd "$patches" && find . -type f -print0 | LC_ALL=C sort -z | xargs -0 sha256sum)
  } | sha256sum | cut -c1-16
)
prefix=$cache/$key

mkdir -p "$cache"
exec 8>"$cache/.lock"
flock 8
# Prefixes no run has used for 30 days (older sources or patches) go.
find "$cache" -mindepth 1 -maxdepth 1 -type d ! -name "$key" -mtime +30 -exec rm -rf {} +
if [ -f "$prefix/.complete" ]; then
  touch "$prefix"
  echo "windows-deps: reusing $prefix" >&2
  echo "$prefix"
  exit 0
fi

started=$SECONDS
echo "windows-deps: building cpprest $cpprest and libzip $libzip into $prefix" >&2
work=$(mktemp -d /tmp/kestrane-mingw-deps.XXXXXX)
trap 'rm -rf "$work"' EXIT
staging=$prefix.partial
rm -rf "$staging"

# Unpacks a source package with Debian's own patches, then applies ours.
unpack() {
  local package=$1 version=$2 dir patch
  (cd "$work" && apt-get source -qq --download-only "$package=$version") >/dev/null 2>"$work/apt.log" ||
    { cat "$work/apt.log" >&2; return 1; }
  dir=$work/$package
  # (Its signature check speaks up when the uploader's key is not installed.)
  dpkg-source -q -x "$work/${package}_${version#*:}.dsc" "$dir" >"$work/dpkg-source.log" 2>&1 ||
    { cat "$work/dpkg-source.log" >&2; return 1; }
  for patch in "$patches/$package"/*.patch; do
    patch -s -d "$dir" -p1 <"$patch"
  done
}

# Builds one CMake project from $work/<package>[/subdir] into the staging prefix.
build() {
  local name=$1 source=$2
  shift 2
  cmake -S "$source" -B "$work/build-$name" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$staging" -DBUILD_SHARED_LIBS=OFF \
    --no-warn-unused-cli "$@" >"$work/$name-configure.log" 2>&1 ||
    { cat "$work/$name-configure.log" >&2; return 1; }
  cmake --build "$work/build-$name" -j "$jobs" >"$work/$name-build.log" 2>&1 ||
    { tail -n 60 "$work/$name-build.log" >&2; return 1; }
  cmake --install "$work/build-$name" >/dev/null
}

unpack libzip "$libzip"
build libzip "$work/libzip" \
  -DENABLE_COMMONCRYPTO=OFF -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF -DENABLE_OPENSSL=OFF \
  -DENABLE_WINDOWS_CRYPTO=OFF -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF \
  -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF \
  -DZLIB_INCLUDE_DIR=/usr/$triple/include -DZLIB_LIBRARY=/usr/$triple/lib/libz.a
echo "windows-deps: libzip $((SECONDS - started)) s" >&2

unpack cpprest "$cpprest"
# The task library on Windows threads (winpplx) instead of Visual C++'s own,
# which mingw lacks; C++14 for the headers' std::enable_if_t.
build cpprest "$work/cpprest/Release" \
  -DCMAKE_CXX_STANDARD=14 -DWERROR=OFF -DBUILD_TESTS=OFF -DBUILD_SAMPLES=OFF \
  -DCPPREST_EXCLUDE_WEBSOCKETS=ON -DCPPREST_EXCLUDE_COMPRESSION=ON \
  -DCPPREST_PPLX_IMPL=winpplx -DCPPREST_HTTP_LISTENER_IMPL=none
echo "windows-deps: libzip and cpprest $((SECONDS - started)) s" >&2

echo "cpprest=$cpprest libzip=$libzip" >"$staging/.complete"
rm -rf "$prefix"
mv "$staging" "$prefix"
echo "$prefix"
