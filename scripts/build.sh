#!/usr/bin/env bash
# Configures and builds one flavour: normal (build/), asan (build-asan/),
# tsan (build-tsan/) or fuzz (build-fuzz/: clang, libFuzzer with
# AddressSanitizer and UndefinedBehaviorSanitizer; only the fuzz targets).
# Targets after the flavour build those alone (and what they need):
#   scripts/build.sh normal kestrane-service kestrane-sc
set -euo pipefail
cd "$(dirname "$0")/.."

flavour=${1:-normal}
shift || true
case "$flavour" in
  normal) dir=build;      sanitize="" ;;
  asan)   dir=build-asan; sanitize=address ;;
  tsan)   dir=build-tsan; sanitize=thread ;;
  fuzz)   dir=build-fuzz; sanitize=address ;;
  *) echo "unknown flavour: $flavour" >&2; exit 2 ;;
esac

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
# A clone in another folder (CI's) reuses what this machine compiled before.
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=true
extra=()
target=()
if [ "$flavour" = fuzz ]; then
  extra=(-DCMAKE_CXX_COMPILER=clang++ -DKESTRANE_FUZZ=ON -DKESTRANE_BUILD_TESTS=OFF)
  target=(--target fuzz_targets)
fi
[ $# -gt 0 ] && target=(--target "$@")
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRANE_SANITIZE="$sanitize" "${extra[@]}" "${launcher[@]}" >/dev/null
cmake --build "$dir" -j "$(nproc)" "${target[@]}"
