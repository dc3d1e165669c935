#!/usr/bin/env bash
# Cross-compiles the 32-bit Windows service with mingw-w64 into build-win/:
# build-win/bin/KestraneService.exe, the control client kestrane-wsc.exe and
# the Wine tests' program kestrane-cloud-update-probe.exe, and the installer
# build-win/KestraneSetup.exe (NSIS). cpprest and libzip
# come from the prefix scripts/windows-deps.sh builds once and caches; the
# test suites are not cross-built (no GoogleTest for mingw).
set -euo pipefail
cd "$(dirname "$0")/.."

deps=$(bash scripts/windows-deps.sh | tail -n 1)

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
# A clone in another folder (CI's) reuses what this machine compiled before.
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=true
cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake -DCMAKE_BUILD_TYPE=Release \
  -DKESTRANE_BUILD_TESTS=OFF -DKESTRANE_MINGW_DEPS="$deps" --no-warn-unused-cli "${launcher[@]}" >/dev/null
cmake --build build-win -j "$(nproc)"

# The installer, from the programs just built.
makensis -V2 -DBINDIR="$PWD/build-win/bin" -DOUTFILE="$PWD/build-win/KestraneSetup.exe" installer/kestrane.nsi
