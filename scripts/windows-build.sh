#!/usr/bin/env bash
# Cross-compiles the 32-bit Windows service with mingw-w64 into build-win/:
# build-win/bin/KestraneService.exe and the control client kestrane-wsc.exe.
# Without cpprest and libzip for mingw, the cloud version check and the bundle
# extraction are left out (KESTRANE_WITH_CLOUD_UPDATE=OFF); tests are not
# cross-built.
set -euo pipefail
cd "$(dirname "$0")/.."

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
# A clone in another folder (CI's) reuses what this machine compiled before.
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=true
cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake -DCMAKE_BUILD_TYPE=Release \
  -DKESTRANE_BUILD_TESTS=OFF -DKESTRANE_WITH_CLOUD_UPDATE=OFF --no-warn-unused-cli "${launcher[@]}" >/dev/null
cmake --build build-win -j "$(nproc)"
