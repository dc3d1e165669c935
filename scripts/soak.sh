#!/usr/bin/env bash
# The service under load and faults for a while, in the normal build:
#   scripts/soak.sh --minutes N [--subscribers S] [--cycles C]   (default 30 minutes, 1000, 100000)
#   scripts/soak.sh --seconds N [--subscribers S] [--cycles C]   (a short form)
# First C connect/close cycles spread over the three ports (descriptors and
# resident memory flat, every listener still accepting), then C more over
# ports 19999 and 20001 with steady subscribers (the lists, resident memory
# and the cost of a notification as at a fresh start), then the running service with S subscribers on
# 20001 while four simulated devices stream pose6D at 250 Hz, connections on
# every port come and go, devices vanish and return, and codes 145, 130 and
# 134 arrive. It prints resident memory and open descriptors each minute,
# frames per subscriber, and the slowest control-code answer; it fails when a
# frame was lost or torn, an answer took over a second, or memory or
# descriptors grew.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=1800
subscribers=1000
report=60
cycles=100000
while [ $# -gt 0 ]; do
  case "$1" in
    --minutes) seconds=$(( $2 * 60 )); shift 2 ;;
    --seconds) seconds=$2; report=$(( $2 / 3 > 0 ? $2 / 3 : 1 )); shift 2 ;;
    --subscribers) subscribers=$2; shift 2 ;;
    --cycles) cycles=$2; shift 2 ;;
    *) echo "usage: $0 --minutes N | --seconds N [--subscribers S] [--cycles C]" >&2; exit 2 ;;
  esac
done

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=true
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRANE_SANITIZE= "${launcher[@]}" >/dev/null
cmake --build build -j "$(nproc)" --target net_port_tests soak_service_tests >/dev/null

echo "== $cycles connect/close cycles over the three ports, then over two with steady subscribers"
# In a network of its own where the machine allows, so no other program's
# clients or listeners meet it on the fixed ports.
isolate=()
if unshare -n true 2>/dev/null; then isolate=(unshare -n); fi
# Each in a process of its own, as the suites run them.
for soak in Soak.ManyConnectionsComingAndGoingLeaveTheDescriptors'*' Soak.ManyConnectionsComingAndGoingLeaveTheLists'*'; do
  KESTRANE_PORT_SOAK_CYCLES=$(( (cycles + 2) / 3 )) KESTRANE_SOAK_CYCLES=$(( (cycles + 1) / 2 )) \
    "${isolate[@]}" bash -c '[ -z "$1" ] || ip link set lo up; shift; exec "$@"' _ \
    "${isolate[*]}" build/bin/net_port_tests --gtest_filter="$soak" \
    | grep -E '^\[ soak|OK|FAILED|Failure|Expected|Which' || exit 1
done

echo "== the service for $seconds s with $subscribers subscribers"
KESTRANE_SOAK_SECONDS=$seconds KESTRANE_SOAK_SUBSCRIBERS=$subscribers KESTRANE_SOAK_REPORT_SECONDS=$report \
  build/bin/soak_service_tests > build/soak.log 2>&1 && status=0 || status=$?
grep -E '^\[ soak|^\[  +(OK|FAILED) +\]|Failure|Which is|Expected|got different|answered after|^code [0-9]+' build/soak.log | grep -v '^{' || true
exit "$status"
