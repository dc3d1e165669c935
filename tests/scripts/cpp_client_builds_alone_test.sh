#!/usr/bin/env bash
# clients/cpp configures without warnings (it is a project of its own), builds
# and installs on its own, outside the service's tree, and
# a program finds it with find_package(KestraneClient).
set -euo pipefail
source=${1:?clients/cpp folder}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
cmake -S "$source" -B "$work/build" "${generator[@]}" -DCMAKE_INSTALL_PREFIX="$work/prefix" >"$work/log" 2>&1 ||
  { cat "$work/log"; echo "FAIL: clients/cpp does not configure on its own"; exit 1; }
if grep -q "CMake Warning" "$work/log"; then cat "$work/log"; echo "FAIL: clients/cpp configures with warnings on its own"; exit 1; fi
cmake --build "$work/build" >>"$work/log" 2>&1 && cmake --install "$work/build" >>"$work/log" 2>&1 ||
  { cat "$work/log"; echo "FAIL: clients/cpp does not build and install on its own"; exit 1; }
mkdir -p "$work/app"
cat >"$work/app/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.16)
project(App LANGUAGES CXX)
find_package(KestraneClient REQUIRED)
add_library(app STATIC app.cpp)
target_link_libraries(app PRIVATE KestraneClient::kestrane_client)
CMAKE
echo '#include <kestrane/client.h>' >"$work/app/app.cpp"
cmake -S "$work/app" -B "$work/app/build" "${generator[@]}" -DCMAKE_PREFIX_PATH="$work/prefix" >>"$work/log" 2>&1 &&
  cmake --build "$work/app/build" >>"$work/log" 2>&1 ||
  { cat "$work/log"; echo "FAIL: a program does not find the installed client library"; exit 1; }
echo "clients/cpp builds, installs and is found on its own"
