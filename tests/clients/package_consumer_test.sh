#!/usr/bin/env bash
# Installs the client library from the build into a scratch prefix, then
# builds and runs an application that finds it with find_package.
set -euo pipefail
build=$1 source=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
cmake -S "$source" -B "$scratch/app" -G Ninja -DCMAKE_PREFIX_PATH="$scratch/prefix" \
  -DCMAKE_CXX_COMPILER_LAUNCHER= >/dev/null
cmake --build "$scratch/app" >/dev/null
"$scratch/app/consumer"
