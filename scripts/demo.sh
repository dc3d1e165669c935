#!/usr/bin/env bash
# The service at work on two simulated devices streaming pose6D: installs
# what the build needs, builds, then in a temporary host root installs and
# starts the service, shows what a client sees on its three ports, and stops
# and removes it.
set -euo pipefail
cd "$(dirname "$0")/.."

# The programs the demo runs, and nothing else: the tests are not built.
programs=(kestrane-service kestrane-sc kestrane-blesim kestrane-demo-client)

bash scripts/bootstrap.sh build
echo "== building ${programs[*]} (build/)"
bash scripts/build.sh normal "${programs[@]}" >/dev/null
bin=$PWD/build/bin

for port in 19999 20000 20001 20002; do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
    echo "demo: port $port is taken by another program; the service needs 19999, 20000, 20001 and 20002" >&2
    exit 1
  fi
done

root=$(mktemp -d /tmp/kestrane-demo-XXXXXX)
export KESTRANE_HOST_ROOT=$root
unset KESTRANE_BLE_DEVICES KESTRANE_SERVICE_NAME
pidfile=$root/services/KestraneService/pid

finish() {
  # Whatever happened above, no service outlives the demo.
  if [ -f "$pidfile" ]; then kill "$(cat "$pidfile")" 2>/dev/null || true; fi
  rm -rf "$root"
}
trap finish EXIT

cat >"$root/ble-devices.json" <<'JSON'
{ "devices": [
  { "name": "Ring-A1", "address": "c0ffee00a1b2", "layout": "standard", "battery": 87,
    "streams": { "pose6d": 4 } },
  { "name": "Ring-B2", "address": "c0ffee00a1b3", "layout": "standard", "battery": 42,
    "streams": { "pose6d": 4 } }
] }
JSON

step() { printf '\n$ %s\n' "$*"; "$@"; }

echo
echo "== host root $root with two simulated devices streaming pose6D"
step "$bin/kestrane-service" -install
step "$bin/kestrane-sc" start KestraneService
step "$bin/kestrane-blesim" list

echo
"$bin/kestrane-demo-client" 3 Ring-A1 Ring-B2

step "$bin/kestrane-service" -remove
echo
echo "== the service's logs stayed in $root/services/KestraneService/ (output.log, status.jsonl),"
echo "   $root/eventlog.jsonl and $root/debug.log (removed with the demo's host root)"
echo "   its event log, last entries:"
tail -n 5 "$root/eventlog.jsonl" | sed -E 's/.*"strings":\["[^"]*","(.*)"\]\}$/     \1/'
